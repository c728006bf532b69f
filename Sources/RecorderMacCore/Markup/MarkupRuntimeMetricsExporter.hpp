#pragma once

#include "RecorderMacCore/Markup/MarkupRuntimeMetricsSnapshot.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wexi {

// Appends the markup metrics of each finished screen recording as one JSON line to
// "wexi-markup-native.ndjson" in a folder the user chose. It never fails: the metrics are a
// diagnostic and must not decide the fate of the recording they describe.
class MarkupRuntimeMetricsExporter {
public:
    // Writes `data` to the end of `fileURL`; throws on failure.
    using WriteLine =
        std::function<void(const std::filesystem::path& fileURL, std::string_view data)>;

    static constexpr std::string_view directoryEnvironmentVariable = "WEXI_MARKUP_METRICS_DIR";
    static constexpr std::string_view fileName = "wexi-markup-native.ndjson";

    // With no `directoryPath`, or an empty one, nothing is ever written. A relative path is
    // taken against the current folder when a line is written.
    explicit MarkupRuntimeMetricsExporter(std::optional<std::string> directoryPath,
                                          WriteLine writeLine = appendLine);

    // The folder named by "WEXI_MARKUP_METRICS_DIR" (none when the variable is not set) and
    // the default line writer.
    static MarkupRuntimeMetricsExporter fromEnvironment();

    // Writes the snapshot's line: its values compact, keys sorted, ended by one line feed. A
    // failure is logged and dropped.
    void exportSnapshot(const MarkupRuntimeMetricsSnapshot& snapshot) const;

    // The default writer: creates the folder and its missing parents, then appends `data` with
    // one write under an exclusive lock, so lines of recorders appending at the same moment
    // never mix. A failed write takes back what it wrote, leaving no partial line behind.
    static void appendLine(const std::filesystem::path& fileURL, std::string_view data);

    const std::optional<std::string>& directoryPath() const noexcept { return directoryPath_; }

private:
    std::optional<std::string> directoryPath_;
    WriteLine writeLine_;
};

} // namespace wexi

#pragma once

#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceLoading.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <variant>

namespace wexi {

// Lists displays, windows and microphones under opaque tokens ("source_", the kind, "_" and 32
// upper-case hexadecimal digits) and turns tokens back into native identifiers. A source keeps
// its token for as long as every refresh of its kind finds it; one that is missing once loses
// it for good. One operation at a time.
class CaptureSourceCatalog final : public CaptureSourceCataloging {
public:
    using TokenGenerator = std::function<std::string(RecorderSourceType kind)>;

    CaptureSourceCatalog(std::int32_t excludedOwnerProcessId,
                         std::shared_ptr<CaptureSourceLoading> loader,
                         TokenGenerator tokenGenerator = {});

    JSONValue list(RecorderSourceType sourceType) override;
    RecordingConfig resolve(const RecordingConfig& config) override;
    std::string resolveMicrophone(const std::string& sourceId) override;
    // No camera is listed by this catalogue: every identifier fails.
    std::string resolveCamera(const std::string& sourceId) override;

    static std::string defaultToken(RecorderSourceType kind);

private:
    struct DisplayEntry {
        CatalogDisplay display;
    };
    struct WindowEntry {
        CatalogWindow window;
        std::string name;
        std::uint32_t displayNativeId = 0;
        double scaleFactor = 1;
        std::int64_t zOrder = 0;
    };
    struct MicrophoneEntry {
        CatalogMicrophone microphone;
    };
    using Entry = std::variant<DisplayEntry, WindowEntry, MicrophoneEntry>;
    // display id; window id, process id and bundle identifier; microphone unique id.
    using Identity =
        std::variant<std::uint32_t, std::tuple<std::uint32_t, std::int32_t, std::string>,
                     std::string>;

    void refreshAll();
    void refreshMicrophones();
    std::map<Identity, Entry> microphoneEntries();
    void replaceEntries(std::map<Identity, Entry> entries, bool screen);
    JSONValue sourceValue(const std::string& token, const Entry& entry) const;
    std::optional<std::string> resolvedMicrophoneId(const std::optional<std::string>& token,
                                                    bool enabled) const;

    const std::int32_t excludedOwnerProcessId_;
    const std::shared_ptr<CaptureSourceLoading> loader_;
    const TokenGenerator tokenGenerator_;

    std::mutex mutex_;
    std::map<Identity, std::string> tokenByIdentity_;
    std::map<std::string, Entry> entryByToken_;
};

} // namespace wexi

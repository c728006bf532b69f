#pragma once

#include "RecorderMacCore/Artifacts/SessionManifest.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wexi {

// One entry of the recovery list, derived from a readable manifest whose files are there.
struct RecoverableSession {
    enum class Kind {
        completed,  // the final file exists and can be handed out
        finalizable // the raw video exists and finalisation can run again
    };

    std::string sessionId;
    Kind kind;
    WallTime createdAt;
    WallTime updatedAt;
    // Completed sessions only: the final file, absolute, inside the session folder.
    std::optional<std::filesystem::path> outputURL;
    std::optional<std::int64_t> durationMilliseconds;
    std::optional<std::int64_t> fileSizeBytes;

    bool operator==(const RecoverableSession&) const = default;
};

template <>
struct VocabularyTraits<RecoverableSession::Kind> {
    static constexpr std::string_view typeName = "RecoveryState";
    static constexpr std::array<std::string_view, 2> rawValues = {"completed", "finalizable"};
};

} // namespace wexi

#pragma once

#include <cstdint>
#include <filesystem>

namespace wexi {

// The answer of a finalisation that completed: the final recording and what it measured.
struct RecordingCompletion {
    std::filesystem::path fileURL;
    std::int64_t durationMilliseconds = 0;
    std::int64_t fileSizeBytes = 0;

    friend bool operator==(const RecordingCompletion&, const RecordingCompletion&) = default;
};

} // namespace wexi

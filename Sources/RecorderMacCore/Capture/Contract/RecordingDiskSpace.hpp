#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace wexi {

// Free bytes of the volume holding a folder; none when the volume does not say.
using FreeBytesQuery =
    std::function<std::optional<std::int64_t>(const std::filesystem::path& folder)>;

// Refuses a recording whose volume lacks the bytes it needs, before any of its files is opened:
// throws CaptureControllerError insufficientDiskSpace with the bytes missing. An empty query
// asks the volume itself; a volume that does not answer is not refused.
void requireFreeBytes(const std::filesystem::path& sessionDirectory, std::int64_t required,
                      const FreeBytesQuery& freeBytes);

} // namespace wexi

#pragma once

#include <cstdint>
#include <functional>

namespace wexi {

// Tells when a capture device comes or goes, of any kind.
class CaptureDeviceObserving {
public:
    using Observer = std::function<void()>;
    using Token = std::uint64_t;

    virtual ~CaptureDeviceObserving() = default;
    // The observer runs on a thread of the platform's and must not block it.
    virtual Token addObserver(Observer observer) = 0;
    // Once it returns, the observer is not called again.
    virtual void removeObserver(Token token) noexcept = 0;
};

} // namespace wexi

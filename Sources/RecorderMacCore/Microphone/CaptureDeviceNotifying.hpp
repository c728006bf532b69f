#pragma once

#include <functional>
#include <memory>

namespace wexi {

// Tells whenever any capture device comes or goes. Observers get no detail: they ask the device
// lists again, as the platform's own notifications leave them to.
class CaptureDeviceNotifying {
public:
    // Destroying it removes its observer; once that returns the observer is not called again.
    class Observation {
    public:
        virtual ~Observation() = default;
    };

    virtual ~CaptureDeviceNotifying() = default;

    // `onChange` runs on the notifier's own thread; it must return quickly (hand the news to a
    // queue) and must not wait for the notifier.
    [[nodiscard]] virtual std::unique_ptr<Observation>
    observeCaptureDeviceChanges(std::function<void()> onChange) = 0;
};

} // namespace wexi

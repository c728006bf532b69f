#pragma once

#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Camera/CameraBackend.hpp"

#include <map>
#include <memory>

namespace wexi {

// The devices-changed observers of a camera backend. Each notification runs the observers on a
// queue of its own, so that the code noticing a change never runs foreign code under its locks,
// and removing an observer waits for a call of it in progress (unless the observer removes
// itself).
class CameraDeviceObservers {
public:
    CameraDeviceObservers();

    CameraBackend::ObserverToken add(CameraBackend::DevicesChangedObserver observer);
    void remove(CameraBackend::ObserverToken token) noexcept;

    // Calls every observer once, later, on the queue.
    void notify();

private:
    Mutex mutex_;
    std::map<CameraBackend::ObserverToken, std::shared_ptr<CameraBackend::DevicesChangedObserver>>
        observers_ WEXI_GUARDED_BY(mutex_);
    CameraBackend::ObserverToken nextToken_ WEXI_GUARDED_BY(mutex_) = 1;
    // Declared last: its thread must end before the observers go.
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace wexi

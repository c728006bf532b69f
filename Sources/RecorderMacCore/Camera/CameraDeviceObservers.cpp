#include "RecorderMacCore/Camera/CameraDeviceObservers.hpp"

#include <vector>

namespace wexi {

CameraDeviceObservers::CameraDeviceObservers()
    : queue_(std::make_unique<SerialQueue>(serialQueueLabel("recorder.camera.devices"))) {}

CameraBackend::ObserverToken
CameraDeviceObservers::add(CameraBackend::DevicesChangedObserver observer) {
    MutexLock lock(mutex_);
    const auto token = nextToken_++;
    observers_.emplace(
        token, std::make_shared<CameraBackend::DevicesChangedObserver>(std::move(observer)));
    return token;
}

void CameraDeviceObservers::remove(CameraBackend::ObserverToken token) noexcept {
    {
        MutexLock lock(mutex_);
        observers_.erase(token);
    }
    if (!queue_->isCurrent()) {
        try {
            // A call already taken off the list finishes before the caller goes on.
            queue_->sync([] {});
        } catch (...) {
            // The queue is going away with the backend: nothing runs on it any more.
        }
    }
}

void CameraDeviceObservers::notify() {
    queue_->async([this] {
        std::vector<std::shared_ptr<CameraBackend::DevicesChangedObserver>> observers;
        {
            MutexLock lock(mutex_);
            for (const auto& [token, observer] : observers_) {
                observers.push_back(observer);
            }
        }
        for (const auto& observer : observers) {
            // One observer's failure must not keep the news from the others.
            try {
                (*observer)();
            } catch (...) {
            }
        }
    });
}

} // namespace wexi

/*
 * Collects the frames and error kinds that a capture session passes to its two handlers. Both
 * handlers append under one mutex and wake the waiting test, which asks for a total and then reads
 * copies of the lists, so the session may go on delivering meanwhile.
 */
#pragma once

// What a camera capture session delivered, for a test to wait on. Waits are bounded only so
// that a broken session fails the test instead of hanging it.

#include "RecorderMacCore/Camera/CameraBackend.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace wexi::testing {

class CameraSessionRecorder {
public:
    // The handler keeps a bare pointer to the recorder, which must outlive the session's use of
    // it. The same holds for errors().
    CameraCaptureSession::FrameHandler frames() {
        return [this](const VideoFrame& frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            changed_.notify_all();
        };
    }
    CameraCaptureSession::ErrorHandler errors() {
        return [this](const CameraBackendError& error) {
            std::lock_guard lock(mutex_);
            errors_.push_back(error.kind());
            changed_.notify_all();
        };
    }
    // Counts all frames since the recorder was made, so a later wait needs a higher total. False
    // means that ten seconds passed first.
    bool waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return frames_.size() >= count; });
    }
    bool waitForErrors(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return errors_.size() >= count; });
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<VideoFrame> frameList() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<CameraBackendError::Kind> errorList() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VideoFrame> frames_;
    std::vector<CameraBackendError::Kind> errors_;
};

} // namespace wexi::testing

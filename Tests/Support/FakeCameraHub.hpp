#pragma once

// A camera hub that the test runs by hand: it logs every call, runs the test's hook at
// "startPreview", keeps the preview it was asked for, passes on the events the test sends and
// hands the frames the test delivers to the attached recording sink, as the real hub's capture
// queue would.

#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "Support/CallLog.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace wexi::testing_support {

class FakeCameraHub final : public CameraDeviceHubbing {
public:
    void setEventSink(CameraHubEventSink sink) override {
        log.record("setEventSink");
        eventSink_.set(std::move(sink));
    }
    CameraPreviewStarted startPreview(const CameraPreviewRequest& request) override {
        log.record("startPreview");
        if (hook) {
            hook("startPreview");
        }
        std::lock_guard lock(mutex_);
        active_ = request;
        return {1280, 720};
    }
    void stopPreview() override {
        log.record("stopPreview");
        std::lock_guard lock(mutex_);
        active_.reset();
    }
    std::optional<CameraPreviewRequest> activePreview() override {
        log.record("activePreview");
        std::lock_guard lock(mutex_);
        return active_;
    }
    // Without a format the hub previews nothing, and a recording cannot tap it.
    CameraRecordingFormat attachRecordingSink(CameraRecordingSink sink) override {
        log.record("attachRecordingSink");
        std::lock_guard lock(mutex_);
        if (!format) {
            throw CameraHubError(CameraHubError::Kind::notPreviewing);
        }
        recordingSink_ = std::move(sink);
        return *format;
    }
    void detachRecordingSink() override {
        log.record("detachRecordingSink");
        std::lock_guard lock(mutex_);
        recordingSink_ = nullptr;
    }
    void showSystemEffects() override { log.record("showSystemEffects"); }

    // The preview the hub reports as running, set without a call of the host.
    void setActive(std::optional<CameraPreviewRequest> request) {
        std::lock_guard lock(mutex_);
        active_ = std::move(request);
    }
    // A report of the hub, outside the lock as the real hub's queue sends it.
    void send(const CameraHubEvent& event) { eventSink_.deliver(event); }
    bool attached() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(recordingSink_);
    }
    // One camera frame to the attached recording, if any.
    void deliver(const VideoFrame& frame) {
        std::lock_guard lock(mutex_);
        if (recordingSink_) {
            recordingSink_(frame);
        }
    }

    // The camera's frames as a recording that taps the preview gets them; set before the
    // recording starts.
    std::optional<CameraRecordingFormat> format =
        CameraRecordingFormat{1280, 720, std::nullopt, 1280, 720};
    CallLog log;
    Hook hook;

private:
    std::mutex mutex_;
    InstalledSink<CameraHubEvent> eventSink_;
    CameraRecordingSink recordingSink_;
    std::optional<CameraPreviewRequest> active_;
};

} // namespace wexi::testing_support

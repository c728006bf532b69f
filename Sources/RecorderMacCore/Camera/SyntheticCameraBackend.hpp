#pragma once

#include "RecorderMacCore/Camera/CameraBackend.hpp"
#include "RecorderMacCore/Camera/CameraDeviceObservers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

// Cameras that exist only in this process, for machines without one (CI) and for tests: a
// scripted list of cameras and formats whose sessions stream the moving SyntheticTestPattern at
// the asked rate, and controls that make a camera stall, be busy, or be unplugged and plugged
// in again, as real cameras do. Thread-safe.
class SyntheticCameraBackend final : public CameraBackend {
public:
    // The camera a test build of the program offers: 16:9 and 4:3 formats in the three pixel
    // formats a webcam offers, with rate ranges that make the usual choices (30, 24 and 60
    // frames a second) meaningful.
    static CameraBackendDevice standardDevice();

    explicit SyntheticCameraBackend(std::vector<CameraBackendDevice> devices = {standardDevice()},
                                    std::optional<std::string> defaultUniqueID = std::nullopt);
    ~SyntheticCameraBackend() override;

    std::vector<CameraBackendDevice> devices() override;
    std::optional<std::string> defaultDeviceUniqueID() override;
    std::unique_ptr<CameraCaptureSession>
    openSession(const std::string& uniqueID, std::int64_t formatIndex, double frameRate) override;
    ObserverToken addDevicesChangedObserver(DevicesChangedObserver observer) override;
    void removeDevicesChangedObserver(ObserverToken token) noexcept override;

    // Adds a camera at the end of the list, or replaces the one with its unique id in place.
    // Observers hear of it.
    void plug(CameraBackendDevice device);
    // Takes the camera off the list: its running sessions report `deviceLost` and stop
    // delivering, and observers hear of it. Nothing happens for an unknown id.
    void unplug(const std::string& uniqueID);
    void setDefaultDevice(std::optional<std::string> uniqueID);
    // A stalled camera delivers no frames until the stall is lifted; its sessions keep running.
    void setStalled(const std::string& uniqueID, bool stalled);
    // A busy camera cannot be opened; its running sessions report `busy` once and deliver
    // nothing until it is free again.
    void setBusy(const std::string& uniqueID, bool busy);

    // Sessions of that camera that have started and not stopped.
    std::size_t runningSessionCount(const std::string& uniqueID) const;

    struct State;
    class Session;

private:
    std::shared_ptr<State> state_;
    CameraDeviceObservers observers_;
};

} // namespace wexi

#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/V4L2/V4L2CaptureDevice.hpp"
#include "Platform/V4L2/V4L2DeviceEnumerator.hpp"
#include "Platform/V4L2/V4L2DeviceWatcher.hpp"
#include "RecorderMacCore/Camera/CameraBackend.hpp"
#include "RecorderMacCore/Camera/CameraDeviceObservers.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace wexi {

// The machine's V4L2 cameras as the camera layer sees them. Each camera offers the formats the
// recorder can turn into NV12 (YUYV, motion JPEG and JPEG, NV12), one per pixel format and frame
// size, in the driver's order, under the codes the camera layer names them by. Its unique id is
// its name and where it is plugged in, so that it stays the same from run to run; the first
// camera is the default. Safe to call from any thread.
class V4L2CameraBackend final : public CameraBackend {
public:
    explicit V4L2CameraBackend(
        std::shared_ptr<V4L2DeviceIO> io = std::make_shared<PosixV4L2DeviceIO>(),
        std::filesystem::path deviceFolder = "/dev");
    ~V4L2CameraBackend() override;

    std::vector<CameraBackendDevice> devices() override;
    std::optional<std::string> defaultDeviceUniqueID() override;
    std::unique_ptr<CameraCaptureSession>
    openSession(const std::string& uniqueID, std::int64_t formatIndex, double frameRate) override;
    ObserverToken addDevicesChangedObserver(DevicesChangedObserver observer) override;
    void removeDevicesChangedObserver(ObserverToken token) noexcept override;

    // The camera layer's code for a V4L2 pixel format: the layer's own code for the formats it
    // names ('yuvs', 'dmb1', 'jpeg', '420v'), else V4L2's four characters in reading order.
    static std::uint32_t subtype(std::uint32_t v4l2PixelFormat);
    static bool isStreamable(std::uint32_t v4l2PixelFormat);
    // The cameras as the camera layer lists them, in the devices' order.
    static std::vector<CameraBackendDevice>
    cameraDevices(const std::vector<V4L2CaptureDevice>& devices);

    // One listed format of a camera as V4L2 names it.
    struct StreamableFormat {
        std::uint32_t fourcc = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<V4L2FrameIntervalRange> intervals;
    };
    // A camera's formats in the order its listing gives them, so that a format's index there
    // names the same format here.
    static std::vector<StreamableFormat> streamableFormats(const V4L2CaptureDevice& device);
    // The time per frame to ask the driver for: of the intervals the size offers, the one whose
    // rate lies nearest that rate ({0, 0}, the driver's own, for a rate that is not positive).
    static V4L2Fraction frameInterval(double frameRate,
                                      const std::vector<V4L2FrameIntervalRange>& intervals);

private:
    std::shared_ptr<V4L2DeviceIO> io_;
    V4L2DeviceEnumerator enumerator_;
    const std::filesystem::path deviceFolder_;
    CameraDeviceObservers observers_;
    Mutex watcherMutex_;
    // Started with the first observer: a process that never asks is not woken by udev.
    std::unique_ptr<V4L2DeviceWatcher> watcher_ WEXI_GUARDED_BY(watcherMutex_);
};

} // namespace wexi

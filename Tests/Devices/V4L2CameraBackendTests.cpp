/*
 * Checks how V4L2CameraBackend turns capture devices, supplied by a fake device layer, into the
 * camera layer's devices, formats and identifiers. Pixel formats are mapped and filtered first,
 * then sizes and frame intervals become formats with rate ranges. One test also passes the result
 * through CameraDeviceCatalog to check what the host receives.
 */
#include "RecorderMacCore/Camera/CameraDeviceCatalog.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "V4L2/FakeV4L2Devices.hpp"
#include "WexiRecorderMac/Devices/V4L2CameraBackend.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Identity = CameraFormatIdentity;
using testing::FakeDevice;
using testing::FakeSize;
using testing::FakeStepwise;
using testing::FakeV4L2DeviceIO;
using testing::fourcc;

TEST(V4L2CameraBackendTests, PixelFormatsMapToTheCameraLayersCodes) {
    // MJPG and JPEG share the pixel format mjpeg but keep separate format codes, so the two stay
    // distinguishable.
    const struct {
        std::uint32_t v4l2;
        std::string formatCode;
        std::string pixelFormat;
        bool streamable;
    } cases[] = {
        {fourcc('Y', 'U', 'Y', 'V'), "yuvs", "yuy2", true},
        {fourcc('M', 'J', 'P', 'G'), "dmb1", "mjpeg", true},
        {fourcc('J', 'P', 'E', 'G'), "jpeg", "mjpeg", true},
        {fourcc('N', 'V', '1', '2'), "420v", "420v", true},
        // Others keep V4L2's four characters in reading order.
        {fourcc('H', '2', '6', '4'), "H264", "other", false},
        {fourcc('Y', 'U', '1', '2'), "YU12", "other", false},
        {fourcc('B', 'G', 'R', '3'), "BGR3", "other", false},
        {fourcc('G', 'R', 'E', 'Y'), "GREY", "other", false},
    };
    for (const auto& test : cases) {
        const std::uint32_t code = V4L2CameraBackend::subtype(test.v4l2);
        EXPECT_EQ(Identity::fourCC(code), test.formatCode);
        EXPECT_EQ(Identity::pixelFormat(code), test.pixelFormat) << test.formatCode;
        EXPECT_EQ(V4L2CameraBackend::isStreamable(test.v4l2), test.streamable) << test.formatCode;
    }
}

TEST(V4L2CameraBackendTests, CamerasListTheirStreamableFormatsWithFrameRates) {
    auto io = std::make_shared<FakeV4L2DeviceIO>();
    FakeDevice webcam;
    webcam.card = "HD Webcam";
    webcam.busInfo = "usb-0000:00:14.0-2";
    // V4L2 gives seconds per frame, so rates are the inverse: 1/30 becomes 30. The interval 0/1
    // has no finite rate and is dropped. In the stepwise entry the shortest interval, 1/60, gives
    // the highest rate, 60, and 1001/30000 gives the lowest, about 29.97. H.264 is not streamable,
    // so its size disappears from the result.
    webcam.formats = {
        {fourcc('Y', 'U', 'Y', 'V'), "YUYV 4:2:2",
         std::vector<FakeSize>{{640, 480, std::vector<v4l2_fract>{{1, 30}, {1, 15}}},
                               {1280, 720, std::vector<v4l2_fract>{{1, 10}, {0, 1}}}}},
        {fourcc('H', '2', '6', '4'), "H.264", std::vector<FakeSize>{{1920, 1080}}},
        {fourcc('M', 'J', 'P', 'G'), "Motion-JPEG",
         std::vector<FakeSize>{{1920, 1080, FakeStepwise{{1, 60}, {1001, 30000}}},
                               {320, 240, std::monostate{}}}},
    };
    io->devices["/dev/video0"] = webcam;
    // A copy with no name, bus or formats must still be listed as a camera.
    FakeDevice second = webcam;
    second.card = "";
    second.busInfo = "";
    second.formats = {};
    io->devices["/dev/video2"] = second;

    V4L2CameraBackend backend(io);
    const auto devices = backend.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].uniqueID, "HD Webcam@usb-0000:00:14.0-2");
    EXPECT_EQ(devices[0].localizedName, "HD Webcam");
    EXPECT_EQ(devices[0].formats,
              (std::vector<CameraBackendFormat>{
                  {640, 480, Identity::subtypeYUVS, {{30, 30}, {15, 15}}},
                  {1280, 720, Identity::subtypeYUVS, {{10, 10}}},
                  {1920, 1080, Identity::subtypeOpenDMLJPEG, {{30000.0 / 1001, 60}}},
                  {320, 240, Identity::subtypeOpenDMLJPEG, {}},
              }));
    // Without a bus the node names the place.
    EXPECT_EQ(devices[1].uniqueID, "@/dev/video2");
    EXPECT_EQ(backend.defaultDeviceUniqueID(), devices[0].uniqueID);

    // As the host sees it.
    const JSONValue listed =
        CameraDeviceCatalog(std::make_shared<V4L2CameraBackend>(io)).listValue();
    const auto& sources = *listed.object()->at("sources").array();
    ASSERT_EQ(sources.size(), 2u);
    // The backend passes on an empty card name, and the host sees Camera in its place.
    EXPECT_EQ(*sources[1].object()->at("name").string(), "Camera");
    EXPECT_TRUE(*sources[0].object()->at("isDefault").boolean());
    const auto& formats = *sources[0].object()->at("formats").array();
    ASSERT_EQ(formats.size(), 4u);
    // The 2 is the position among the streamable formats, counted from zero. Had the H.264 size
    // been counted, this entry would be 3.
    EXPECT_EQ(*formats[2].object()->at("formatId").string(), "fmt-2-1920x1080-dmb1");
    // The backend reported no rates for 320x240, and the catalog presents that as the range 1 to
    // 30.
    EXPECT_EQ(*formats[3].object()->at("minFrameRate").number(), 1);
    EXPECT_EQ(*formats[3].object()->at("maxFrameRate").number(), 30);
}

TEST(V4L2CameraBackendTests, TwoNodesOfOneDeviceInOnePlaceHaveTheirOwnIds) {
    std::vector<V4L2CaptureDevice> devices(3);
    for (auto& device : devices) {
        device.card = "Capture";
        device.busInfo = "pci-0000:03:00.0";
    }
    devices[2].busInfo = "pci-0000:04:00.0";
    // The first device in a place keeps the plain id and the second gets #2. The third has the
    // same card name but another bus, so it needs no suffix.
    const auto cameras = V4L2CameraBackend::cameraDevices(devices);
    EXPECT_EQ(cameras[0].uniqueID, "Capture@pci-0000:03:00.0");
    EXPECT_EQ(cameras[1].uniqueID, "Capture@pci-0000:03:00.0#2");
    EXPECT_EQ(cameras[2].uniqueID, "Capture@pci-0000:04:00.0");
}

TEST(V4L2CameraBackendTests, NoCameraMeansNoDefaultAndNothingToOpen) {
    V4L2CameraBackend backend(std::make_shared<FakeV4L2DeviceIO>());
    EXPECT_TRUE(backend.devices().empty());
    EXPECT_EQ(backend.defaultDeviceUniqueID(), std::nullopt);
    // A plain try block is used because the error's kind is checked too, not just its type.
    // Reaching the line after openSession counts as a failure.
    try {
        backend.openSession("Capture@usb-1", 0, 30);
        ADD_FAILURE() << "opened";
    } catch (const CameraBackendError& error) {
        EXPECT_EQ(error.kind(), CameraBackendError::Kind::deviceNotFound);
    }
}

} // namespace
} // namespace wexi

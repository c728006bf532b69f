/*
 * Drives V4L2DeviceEnumerator over a table of scripted devices keyed by node path, and compares
 * the descriptions it returns with ones written out by hand. Tests start from the webcam() device
 * or a blank one, change what matters, put the result in the shared table and only then enumerate.
 * The range arithmetic behind stepwise sizes is also called directly. The last two tests use
 * PosixV4L2DeviceIO instead, on nodes made in a temporary folder and on the machine's own, and
 * skip where such nodes cannot be had.
 */
#include "FakeV4L2Devices.hpp"
#include "Platform/V4L2/V4L2DeviceEnumerator.hpp"
#include "Platform/V4L2/V4L2DeviceNodes.hpp"
#include "Support/TemporaryFolder.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace wexi {
namespace {

using testing::FakeDevice;
using testing::FakeFormat;
using testing::FakeSize;
using testing::FakeSizeRange;
using testing::FakeStepwise;
using testing::FakeV4L2DeviceIO;
using testing::fourcc;

// A single interval is reported as a range whose two ends are equal, so 1/30 becomes {1/30, 1/30}.
// A stepwise interval has different ends and is written out in full where it is expected.
V4L2FrameIntervalRange every(std::uint32_t numerator, std::uint32_t denominator) {
    return {{numerator, denominator}, {numerator, denominator}};
}

// The baseline camera covers the three ways of answering for intervals: a discrete list, a
// stepwise range, and none at all (std::monostate). Tests copy it and change single fields.
FakeDevice webcam() {
    FakeDevice device;
    device.formats = {
        {fourcc('Y', 'U', 'Y', 'V'), "YUYV 4:2:2",
         std::vector<FakeSize>{{640, 480, std::vector<v4l2_fract>{{1, 30}, {1, 15}}},
                               {1280, 720, std::vector<v4l2_fract>{{1, 10}}}}},
        {fourcc('M', 'J', 'P', 'G'), "Motion-JPEG",
         std::vector<FakeSize>{{1920, 1080, FakeStepwise{{1, 60}, {1, 5}}},
                               {320, 240, std::monostate{}}}},
    };
    return device;
}

TEST(V4L2DeviceEnumeratorTests, ListsFormatsSizesAndIntervalsInTheDriversOrder) {
    auto io = std::make_shared<FakeV4L2DeviceIO>();
    io->devices["/dev/video0"] = webcam();
    const auto devices = V4L2DeviceEnumerator(io).enumerate();
    ASSERT_EQ(devices.size(), 1u);
    // The texts not set in webcam() are the defaults of FakeDevice. 1920 x 1080 stands before 320
    // x 240 under Motion-JPEG, so sorting by size would fail here, and 320 x 240 must stay in the
    // list although it has no intervals.
    const V4L2CaptureDevice expected{
        "/dev/video0",
        "uvcvideo",
        "Fake Camera",
        "usb-0000:00:14.0-1",
        {
            {fourcc('Y', 'U', 'Y', 'V'),
             "YUYV 4:2:2",
             0,
             {{640, 480, {every(1, 30), every(1, 15)}}, {1280, 720, {every(1, 10)}}}},
            {fourcc('M', 'J', 'P', 'G'),
             "Motion-JPEG",
             0,
             {{1920, 1080, {{{1, 60}, {1, 5}}}}, {320, 240, {}}}},
        },
    };
    EXPECT_EQ(devices[0], expected);
}

TEST(V4L2DeviceEnumeratorTests, AStepwiseSizeRangeOffersTheCommonSizesOnItsGridAndItsLargest) {
    auto io = std::make_shared<FakeV4L2DeviceIO>();
    FakeDevice device;
    v4l2_frmsize_stepwise range{};
    // Both maxima lie on their grids: 1920 = 16 + 119 * 16 and 1088 = 16 + 134 * 8. 1920 x 1088 is
    // expected as the last entry because it is the range's largest, next to 1920 x 1080, which is
    // 16 + 133 * 8 lines high.
    range.min_width = 16;
    range.max_width = 1920;
    range.step_width = 16;
    range.min_height = 16;
    range.max_height = 1088;
    range.step_height = 8;
    device.formats = {{fourcc('N', 'V', '1', '2'),
                       "Y/CbCr 4:2:0",
                       FakeSizeRange{range, false},
                       {{1, 30}, {1, 60}}}};
    io->devices["/dev/video0"] = device;
    const auto devices = V4L2DeviceEnumerator(io).enumerate();
    ASSERT_EQ(devices.size(), 1u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& size : devices[0].formats.at(0).sizes) {
        sizes.emplace_back(size.width, size.height);
        // The format's one interval list must be repeated for each size picked from the range.
        EXPECT_EQ(size.intervals,
                  (std::vector<V4L2FrameIntervalRange>{every(1, 30), every(1, 60)}));
    }
    // 540 and 180 lie off the 8-line grid that starts at 16, so 960 x 540 and 320 x 180 are not
    // offered; 1080 lies on it.
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{160, 120},
                                                                           {320, 240},
                                                                           {640, 360},
                                                                           {640, 480},
                                                                           {800, 600},
                                                                           {1024, 768},
                                                                           {1280, 720},
                                                                           {1280, 960},
                                                                           {1920, 1080},
                                                                           {1920, 1088}}));
}

TEST(V4L2DeviceEnumeratorTests, SizesWithinARange) {
    using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Takes minimum, maximum and step for the width, then the same for the height, and reduces
    // each result to a pair so that the expected lists stay short.
    const auto within = [](std::uint32_t minWidth, std::uint32_t maxWidth, std::uint32_t stepWidth,
                           std::uint32_t minHeight, std::uint32_t maxHeight,
                           std::uint32_t stepHeight) {
        Sizes sizes;
        for (const auto& size : V4L2DeviceEnumerator::sizesWithin(
                 minWidth, maxWidth, stepWidth, minHeight, maxHeight, stepHeight)) {
            sizes.emplace_back(size.width, size.height);
        }
        return sizes;
    };
    // A continuous range (step 1) holding 1280 x 720 exactly as its largest lists it once.
    EXPECT_EQ(within(320, 1280, 1, 240, 720, 1),
              (Sizes{{320, 240}, {640, 360}, {640, 480}, {800, 600}, {960, 540}, {1280, 720}}));
    // A step of 0 counts as continuous.
    EXPECT_EQ(within(640, 640, 0, 480, 480, 0), (Sizes{{640, 480}}));
    // None of the common sizes fits into 100 x 100, so the largest size of the range is the only
    // one offered.
    EXPECT_EQ(within(1, 100, 1, 1, 100, 1), (Sizes{{100, 100}}));
    // Nonsense ranges offer nothing.
    EXPECT_EQ(within(640, 320, 1, 480, 240, 1), Sizes{});
    // The largest size would be 0 x 0 here, so the rule that adds a range's largest must not
    // apply.
    EXPECT_EQ(within(0, 0, 1, 0, 0, 1), Sizes{});
}

// Each rejected node differs from the working webcam in one property, so a node that slips through
// points to the check that failed.
TEST(V4L2DeviceEnumeratorTests, LeavesOutNodesThatAreNotStreamingCameras) {
    auto io = std::make_shared<FakeV4L2DeviceIO>();
    io->devices["/dev/video0"] = webcam();
    // The metadata node that a UVC camera has beside its video node.
    FakeDevice metadata = webcam();
    // It can stream, but it captures metadata and not video, so the streaming flag alone must not
    // admit it.
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    io->devices["/dev/video1"] = metadata;
    FakeDevice locked = webcam();
    locked.opens = false;
    io->devices["/dev/video2"] = locked;
    FakeDevice mute = webcam();
    mute.answersQueryCap = false;
    io->devices["/dev/video3"] = mute;
    FakeDevice readOnly = webcam();
    // Captures video, but only through read(); without the streaming flag it is left out.
    readOnly.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    io->devices["/dev/video4"] = readOnly;
    // A driver too old to give per-node capabilities is judged by the device's.
    FakeDevice old = webcam();
    old.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // Zero here makes the enumerator fall back on the device-wide capabilities set above.
    old.deviceCaps = 0;
    old.busInfo = "usb-old";
    io->devices["/dev/video5"] = old;
    FakeDevice output = webcam();
    output.deviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    io->devices["/dev/video6"] = output;

    const V4L2DeviceEnumerator enumerator(io);
    const auto devices = enumerator.enumerate();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].node, "/dev/video0");
    EXPECT_EQ(devices[1].node, "/dev/video5");
    EXPECT_EQ(devices[1].busInfo, "usb-old");
    EXPECT_TRUE(enumerator.device("/dev/video0").has_value());
    // A lookup by path applies the same filter as the full list: video1 exists but is no camera,
    // video9 does not exist, and both give an empty optional.
    EXPECT_FALSE(enumerator.device("/dev/video1").has_value());
    EXPECT_FALSE(enumerator.device("/dev/video9").has_value());
}

// Without a limit, asking for the next format until the driver refuses would never return. The
// device is still listed, with its first 1024 formats.
TEST(V4L2DeviceEnumeratorTests, ADriverThatNeverEndsItsListIsCutShort) {
    auto io = std::make_shared<FakeV4L2DeviceIO>();
    FakeDevice endless = webcam();
    endless.endlessFormats = true;
    io->devices["/dev/video0"] = endless;
    const auto devices = V4L2DeviceEnumerator(io).enumerate();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].formats.size(), 1024u);
}

TEST(V4L2DeviceEnumeratorTests, NamesFillingTheirWholeFieldAreReadToItsEnd) {
    auto io = std::make_shared<FakeV4L2DeviceIO>();
    FakeDevice device = webcam();
    device.card = std::string(40, 'c'); // 32 bytes, no terminating zero
    io->devices["/dev/video0"] = device;
    const auto devices = V4L2DeviceEnumerator(io).enumerate();
    ASSERT_EQ(devices.size(), 1u);
    // The 40 characters are cut to the 32 that the field holds. Reading it as a zero-terminated
    // string would run on into the fields behind it.
    EXPECT_EQ(devices[0].card, std::string(32, 'c'));
}

class DeviceFolder : public ::testing::Test {
protected:
    // A character device with the numbers of /dev/null: it exists but answers no V4L2 query.
    bool makeNode(const std::string& name) {
        // Making device nodes normally needs privileges, so failure is returned to the caller,
        // which can then skip the test.
        return ::mknod((folder_ / name).c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    }

    const testing_support::TemporaryFolder scratch_{"v4l2"};
    // Must be declared after scratch_, since members are initialised in declaration order and this
    // one reads the other's path.
    const std::filesystem::path folder_ = scratch_.path();
};

TEST_F(DeviceFolder, NodesAreCharacterDevicesNamedVideoInNumberOrder) {
    // Made in the order 10, 2, 0, so creation order would fail the check below, and so would
    // sorting by text, which puts video10 before video2.
    if (!makeNode("video10") || !makeNode("video2") || !makeNode("video0")) {
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    // These have the right type but the wrong name: no number, nothing after the prefix, or
    // another prefix. Nodes can evidently be made by now, so a failure is an error and not a
    // reason to skip.
    ASSERT_TRUE(makeNode("videoX"));
    ASSERT_TRUE(makeNode("video"));
    ASSERT_TRUE(makeNode("vbi0"));
    {
        // The right name on the wrong type, as with the directory below; the name alone must not
        // be enough.
        std::ofstream regular(folder_ / "video3"); // not a device
    }
    std::filesystem::create_directory(folder_ / "video4");

    EXPECT_EQ(videoDeviceNodes(folder_),
              (std::vector<std::filesystem::path>{folder_ / "video0", folder_ / "video2",
                                                  folder_ / "video10"}));
    // Real nodes that are not cameras are opened, asked and left out.
    EXPECT_TRUE(
        V4L2DeviceEnumerator(std::make_shared<PosixV4L2DeviceIO>(folder_)).enumerate().empty());
    // A folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(videoDeviceNodes(folder_ / "missing").empty());
}

TEST(V4L2DeviceEnumeratorTests, ListsTheMachinesOwnCamerasWhenItHasAny) {
    // Having nodes does not mean having cameras: the list below may still be empty, and then the
    // loop checks nothing.
    if (videoDeviceNodes().empty()) {
        GTEST_SKIP() << "no /dev/video node on this machine";
    }
    const auto devices = V4L2DeviceEnumerator(std::make_shared<PosixV4L2DeviceIO>()).enumerate();
    for (const auto& device : devices) {
        EXPECT_FALSE(device.card.empty()) << device.node;
        for (const auto& format : device.formats) {
            EXPECT_NE(format.fourcc, 0u) << device.node;
        }
    }
}

} // namespace
} // namespace wexi

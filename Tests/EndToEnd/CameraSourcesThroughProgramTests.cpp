// "sources.list" for cameras and camera resolution, through the product and through the test
// build that offers the synthetic camera.

#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "RunningRecorder.hpp"
#include "Support/TemporaryFolder.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace wexi::end_to_end {
namespace {

using namespace std::chrono_literals;
using Code = RecorderStableErrorCode;

const JSONValue::Array& sourcesOf(const RecorderResult& result) {
    // The reference points into the result, so the result needs a name that outlives its use. It
    // must be a success that holds a sources array, since nothing is checked here.
    return *result.value->object()->at("sources").array();
}

std::vector<std::string> keysOf(const JSONValue& object) {
    std::vector<std::string> keys;
    // Keys come out in the object's own iteration order; the lists they are compared with are
    // alphabetical.
    for (const auto& [key, value] : *object.object()) {
        keys.push_back(key);
    }
    return keys;
}

TEST(CameraSources, TheTestBuildListsTheSyntheticCameraWithEveryFormat) {
    RunningRecorder recorder({"--stdio"}, syntheticCameraRecorderPath());
    const auto result = recorder.ask("c1", "sources.list", R"("sourceType":"camera")");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(*result.value->object()->at("sourceType").string(), "camera");
    const auto& sources = sourcesOf(result);
    ASSERT_EQ(sources.size(), 1u);
    const JSONValue& camera = sources[0];
    // The whole key list is compared, so a field added to or removed from the protocol fails here
    // until the test follows.
    EXPECT_EQ(keysOf(camera),
              (std::vector<std::string>{"formats", "isDefault", "name", "sourceId", "type"}));
    // The expected identity is computed in the test from the same standard device that the program
    // under test offers.
    const auto standard = SyntheticCameraBackend::standardDevice();
    EXPECT_EQ(*camera.object()->at("sourceId").string(),
              CameraFormatIdentity::sourceId(standard.uniqueID));
    EXPECT_EQ(*camera.object()->at("name").string(), standard.localizedName);
    EXPECT_TRUE(*camera.object()->at("isDefault").boolean());
    const auto& formats = *camera.object()->at("formats").array();
    ASSERT_EQ(formats.size(), standard.formats.size());
    EXPECT_EQ(keysOf(formats[0]),
              (std::vector<std::string>{"formatId", "height", "maxFrameRate", "minFrameRate",
                                        "pixelFormat", "width"}));
    // An identifier joins the position, the size and a pixel code, and pixelFormat uses other
    // names for some codes: the entry at position 3 is fmt-3-1280x720-yuvs and reports yuy2, while
    // dmb1 reports mjpeg. A format added to the standard device needs a row here, because the loop
    // below runs over the listed formats.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"fmt-0-1920x1080-420v", "420v"}, {"fmt-1-1280x720-420v", "420v"},
        {"fmt-2-640x480-420v", "420v"},   {"fmt-3-1280x720-yuvs", "yuy2"},
        {"fmt-4-640x480-yuvs", "yuy2"},   {"fmt-5-1920x1080-dmb1", "mjpeg"},
        {"fmt-6-1280x720-dmb1", "mjpeg"}};
    for (std::size_t index = 0; index < formats.size(); ++index) {
        EXPECT_EQ(*formats[index].object()->at("formatId").string(), expected[index].first);
        EXPECT_EQ(*formats[index].object()->at("pixelFormat").string(), expected[index].second);
    }
    EXPECT_EQ(*formats[1].object()->at("minFrameRate").number(), 1);
    EXPECT_EQ(*formats[1].object()->at("maxFrameRate").number(), 60);
    // The same identifiers on every listing and every run.
    const auto again = recorder.ask("c2", "sources.list", R"("sourceType":"camera")");
    EXPECT_EQ(*again.value, *result.value);
    // A second process, so equal answers show that the identifiers do not depend on the state of
    // one run.
    RunningRecorder other({"--stdio"}, syntheticCameraRecorderPath());
    EXPECT_EQ(*other.ask("c3", "sources.list", R"("sourceType":"camera")").value, *result.value);
}

TEST(CameraSources, AnUnpluggedCameraLeavesTheListAndComesBackUnderItsIdentifier) {
    const testing_support::TemporaryFolder scratch("camera-control");
    const fs::path& folder = scratch.path();
    const fs::path fifo = folder / "control";
    // The FIFO must exist before the program starts, because its path is passed on the command
    // line.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        RunningRecorder recorder({"--stdio", "--synthetic-camera-control=" + fifo.string()},
                                 syntheticCameraRecorderPath());
        const auto listed = recorder.ask("c1", "sources.list", R"("sourceType":"camera")");
        ASSERT_EQ(sourcesOf(listed).size(), 1u);
        const std::string sourceId = *sourcesOf(listed)[0].object()->at("sourceId").string();
        const std::string uniqueID = SyntheticCameraBackend::standardDevice().uniqueID;

        // Control lines take effect some time after they are written, so this polls the list every
        // 20 ms, up to 500 times, and returns false if the wanted count never shows.
        const auto countUntil = [&](std::size_t wanted) {
            for (int attempt = 0; attempt < 500; ++attempt) {
                const auto result =
                    recorder.ask("poll", "sources.list", R"("sourceType":"camera")");
                if (sourcesOf(result).size() == wanted) {
                    return true;
                }
                std::this_thread::sleep_for(20ms);
            }
            return false;
        };
        // Opening a FIFO for writing waits until a reader has it open. The temporary stream closes
        // at the end of the statement, which flushes the line to the program.
        std::ofstream(fifo) << "unplug " << uniqueID << "\n";
        ASSERT_TRUE(countUntil(0));
        // The identifier is the one listed before the unplugging. The answer must be about the
        // missing camera, whatever the state of the socket path.
        const std::string preview =
            R"("cameraSourceId":")" + sourceId +
            R"(","formatId":"fmt-0-1920x1080-420v","previewEndpoint":"/tmp/none.sock")";
        const auto missing = recorder.ask("c2", "camera.preview.start", preview);
        ASSERT_FALSE(missing.ok);
        EXPECT_EQ(missing.error->code, Code::deviceNotFound);

        std::ofstream(fifo) << "plug " << uniqueID << "\n";
        ASSERT_TRUE(countUntil(1));
        const auto back = recorder.ask("c3", "sources.list", R"("sourceType":"camera")");
        // Clients may hold on to an identifier across an unplug, so it has to be the same one and
        // not a new one for each connection.
        EXPECT_EQ(*sourcesOf(back)[0].object()->at("sourceId").string(), sourceId);
    }
}

TEST(CameraSources, ACameraIdentifierThatNamesNoCameraIsNotFound) {
    RunningRecorder recorder({"--stdio"}, syntheticCameraRecorderPath());
    // An identifier with the camera prefix, one shaped like a display source, and one properly
    // derived for a device that is not attached must all get the same answer.
    for (const std::string& id :
         {std::string("camera:0000000000000000"), "source_display_" + std::string(32, 'A'),
          CameraFormatIdentity::sourceId("elsewhere")}) {
        const auto result = recorder.ask(
            "p", "camera.preview.start",
            R"("cameraSourceId":")" + id +
                R"(","formatId":"fmt-0-1920x1080-420v","previewEndpoint":"/tmp/none.sock")");
        ASSERT_FALSE(result.ok) << id;
        EXPECT_EQ(result.error->code, Code::deviceNotFound) << id;
    }
}

TEST(CameraSources, TheProductListsOnlyTheMachinesCameras) {
    RunningRecorder recorder;
    const auto result = recorder.ask("c1", "sources.list", R"("sourceType":"camera")");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(*result.value->object()->at("sourceType").string(), "camera");
    // The identifier the synthetic camera would have, computed here so that its absence can be
    // checked.
    const std::string synthetic =
        CameraFormatIdentity::sourceId(SyntheticCameraBackend::standardDevice().uniqueID);
    for (const auto& camera : sourcesOf(result)) {
        EXPECT_NE(*camera.object()->at("sourceId").string(), synthetic);
    }
    std::error_code error;
    bool anyNode = false;
    // The error_code overloads end the loop when /dev cannot be read, where the plain ones would
    // throw.
    for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
        anyNode = anyNode || it->path().filename().string().starts_with("video");
    }
    // Checked in one direction only: without a video node there can be no camera, but a node alone
    // does not prove that there is one to list.
    if (!anyNode) {
        EXPECT_TRUE(sourcesOf(result).empty());
    }
}

} // namespace
} // namespace wexi::end_to_end

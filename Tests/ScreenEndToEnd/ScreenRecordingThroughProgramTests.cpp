// Screen recordings driven through the recorder program as a host drives it, on an X server of
// the test's own: the test process is the host, its windows are the host's windows, and the final
// file is decoded to check what the picture held.

#include "EndToEnd/RunningRecorder.hpp"
#include "Writers/MediaTestSupport.hpp"
#include "X11/X11TestSupport.hpp"

#include <cstdio>
#include <thread>

#include <unistd.h>
#include <xcb/xcb.h>

namespace wexi::end_to_end {
namespace {

using namespace std::chrono_literals;
using Code = RecorderStableErrorCode;

constexpr int screenWidth = 640;
constexpr int screenHeight = 480;

struct RGB {
    int red = 0, green = 0, blue = 0;
    bool near(const RGB& other, int tolerance = 40) const {
        return std::abs(red - other.red) <= tolerance &&
               std::abs(green - other.green) <= tolerance &&
               std::abs(blue - other.blue) <= tolerance;
    }
};

constexpr RGB blue{0, 0, 255}, red{255, 0, 0}, green{0, 255, 0}, magenta{255, 0, 255},
    yellow{255, 255, 0};

// Every frame of a file, scaled to a small picture, as RGB bytes.
struct DecodedFrames {
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> frames;

    RGB pixel(std::size_t frame, int x, int y) const {
        const auto* p = frames[frame].data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return RGB{p[0], p[1], p[2]};
    }
};

DecodedFrames decodeFrames(const fs::path& file, int width, int height) {
    DecodedFrames decoded{width, height, {}};
    const std::string line = "ffmpeg -v error -nostdin -i '" + file.string() +
                             "' -vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
                             ":flags=neighbor -f rawvideo -pix_fmt rgb24 pipe:1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "ffmpeg did not start";
        return decoded;
    }
    const std::size_t size = static_cast<std::size_t>(width) * height * 3;
    for (;;) {
        std::vector<std::uint8_t> frame(size);
        if (std::fread(frame.data(), 1, size, pipe) != size)
            break;
        decoded.frames.push_back(std::move(frame));
    }
    ::pclose(pipe);
    return decoded;
}

// Names one of the host's windows, as the host names its overlay windows.
void setTitle(testing::HostWindows& host, std::uint32_t window, const std::string& title) {
    xcb_change_property(host.connection(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()), title.data());
    host.sync();
}

std::string overlay(const std::string& marker) {
    return R"({"ownerProcessId":)" + std::to_string(::getpid()) + R"(,"windowMarker":")" + marker +
           R"("})";
}

// The recorder on a private X server, with a backdrop window of another application filling
// the screen.
class ScreenRecordingTest : public ::testing::Test {
protected:
    testing::PrivateXServer server{screenWidth, screenHeight};
    testing::HostWindows host{server.display()};
    testing::WindowHelper other{server.display()};
    std::uint32_t backdrop = 0;
    std::unique_ptr<RunningRecorder> recorder;
    std::vector<Json> events;
    int requests = 0;

    void SetUp() override {
        backdrop = other.create({0, 0, screenWidth, screenHeight}, 0x0000FF, "Backdrop");
        ::setenv("DISPLAY", server.display().c_str(), 1);
        recorder = std::make_unique<RunningRecorder>();
    }

    // Sends a command; events that come before its result are kept.
    RecorderResult ask(std::string_view name, std::string_view extra = {}) {
        const std::string id = "r" + std::to_string(++requests);
        EXPECT_TRUE(recorder->process.writeLine(command(id, name, extra)));
        for (;;) {
            const auto line = recorder->process.readLine(std::chrono::seconds(60));
            if (!line) {
                ADD_FAILURE() << "no result for " << name;
                return {};
            }
            const Json message = parseJSONLine(*line);
            if (message.at("kind") == "result")
                return RecorderResult::decode(message);
            events.push_back(message);
        }
    }

    // Waits for an event with that name; null when none came.
    Json waitForEvent(const std::string& name,
                      std::chrono::seconds patience = std::chrono::seconds(60)) {
        for (const Json& event : events) {
            if (event.at("event") == name)
                return event;
        }
        for (;;) {
            const auto line = recorder->process.readLine(patience);
            if (!line)
                return Json();
            const Json message = parseJSONLine(*line);
            events.push_back(message);
            if (message.at("kind") == "event" && message.at("event") == name)
                return message;
        }
    }

    std::string displayToken() {
        const RecorderResult listed = ask("sources.list", R"("sourceType":"display")");
        EXPECT_TRUE(listed.ok);
        return *listed.value->object()
                    ->at("sources")
                    .array()
                    ->at(0)
                    .object()
                    ->at("sourceId")
                    .string();
    }

    // Starts a recording with the given target and further configuration; its session id.
    std::string start(const std::string& target, const std::string& extra = {}) {
        std::string config = R"("config":{"target":)" + target +
                             R"(,"includeMicrophone":false,"includeSystemAudio":false)";
        if (!extra.empty())
            config += "," + extra;
        config += "}";
        const RecorderResult started = ask("recording.start", config);
        EXPECT_TRUE(started.ok) << (started.error ? started.error->diagnostic.value_or("") : "");
        if (!started.ok)
            return {};
        return *started.value->object()->at("sessionId").string();
    }

    std::string displayTarget() {
        return R"({"type":"display","sourceId":")" + displayToken() + R"("})";
    }

    // Stops the recording and waits for its final file.
    fs::path stopAndFinalize(const std::string& sessionId) {
        const RecorderResult stopped = ask("recording.stop", R"("sessionId":")" + sessionId + "\"");
        EXPECT_TRUE(stopped.ok);
        const Json completed = waitForEvent("recording.completed");
        if (completed.is_null()) {
            ADD_FAILURE() << "not completed";
            return {};
        }
        return completed.at("outputPath").get<std::string>();
    }
};

TEST_F(ScreenRecordingTest, TheHostsWindowsAreLeftOutButItsOverlaysAreKept) {
    const std::uint32_t hostWindow = host.create({40, 40, 160, 160}, 0xFF0000);
    const std::uint32_t bubble = host.create({400, 40, 160, 160}, 0x00FF00);
    setTitle(host, bubble, "bubble-marker");
    setTitle(host, hostWindow, "Host main window");
    other.create({240, 300, 160, 120}, 0xFFFF00, "Editor");

    const std::string sessionId =
        start(displayTarget(), R"("cameraBubble":)" + overlay("bubble-marker"));
    std::this_thread::sleep_for(1s);
    const fs::path file = stopAndFinalize(sessionId);
    const auto probed = testing::probe(file);
    EXPECT_EQ(probed["streams"][0]["width"], screenWidth);
    EXPECT_EQ(probed["streams"][0]["height"], screenHeight);

    const DecodedFrames frames = decodeFrames(file, 64, 48);
    ASSERT_GT(frames.frames.size(), 10u);
    const std::size_t last = frames.frames.size() - 1;
    EXPECT_TRUE(frames.pixel(last, 12, 12).near(blue)) << "the host's window shows";
    EXPECT_TRUE(frames.pixel(last, 48, 12).near(green)) << "the camera bubble is missing";
    EXPECT_TRUE(frames.pixel(last, 32, 36).near(yellow)) << "another application is missing";
}

TEST_F(ScreenRecordingTest, RegionAndHeightCapDecideTheFinalSize) {
    const struct {
        std::string target;
        std::string extra;
        int width, height;
    } cases[] = {
        {"display", R"("maxVideoHeight":240)", 320, 240},
        {R"("regionDip":{"x":10.3,"y":10.3,"width":99.9,"height":99.9})", "", 98, 98},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string token = displayToken();
        const std::string target =
            c.target == "display"
                ? R"({"type":"display","sourceId":")" + token + R"("})"
                : R"({"type":"region","displaySourceId":")" + token + R"(",)" + c.target + "}";
        const std::string sessionId = start(target, c.extra);
        std::this_thread::sleep_for(500ms);
        const fs::path file = stopAndFinalize(sessionId);
        const auto probed = testing::probe(file);
        EXPECT_EQ(probed["streams"][0]["width"], c.width);
        EXPECT_EQ(probed["streams"][0]["height"], c.height);
        events.clear();
    }
}

TEST_F(ScreenRecordingTest, ALongestRecordingThatCannotFitIsRefused) {
    const RecorderResult refused =
        ask("recording.start", R"("config":{"target":)" + displayTarget() +
                                   R"(,"includeMicrophone":false,)"
                                   R"("includeSystemAudio":false,)"
                                   R"("maxDurationSeconds":1e9})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error->code, Code::insufficientDiskSpace);
    const std::string diagnostic = refused.error->diagnostic.value_or("");
    EXPECT_TRUE(diagnostic.ends_with(" GB")) << diagnostic;
}

TEST_F(ScreenRecordingTest, APauseIsCutAndWhatItShowedIsNowhere) {
    const std::string sessionId = start(displayTarget());
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(ask("recording.pause", R"("sessionId":")" + sessionId + "\"").ok);
    other.command("fill " + std::to_string(backdrop) + " FF00FF");
    std::this_thread::sleep_for(2s);
    other.command("fill " + std::to_string(backdrop) + " 0000FF");
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(ask("recording.resume", R"("sessionId":")" + sessionId + "\"").ok);
    std::this_thread::sleep_for(2s);
    const fs::path file = stopAndFinalize(sessionId);

    const auto probed = testing::probe(file);
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 4.0, 0.1);
    const DecodedFrames frames = decodeFrames(file, 16, 12);
    ASSERT_GT(frames.frames.size(), 60u);
    for (std::size_t index = 0; index < frames.frames.size(); ++index)
        ASSERT_FALSE(frames.pixel(index, 8, 6).near(magenta)) << "frame " << index;
    const std::vector<std::string> names = {"recording.paused", "recording.resumed"};
    for (const auto& name : names)
        EXPECT_FALSE(waitForEvent(name, std::chrono::seconds(1)).is_null()) << name;
}

TEST_F(ScreenRecordingTest, ClicksAreReportedWithClickEffectsAndACursorOverlay) {
    const std::uint32_t cursor = host.create({0, 0, 32, 32}, 0xFFFFFF);
    setTitle(host, cursor, "cursor-marker");
    const std::string sessionId =
        start(displayTarget(),
              R"("clickEffectsEnabled":true,"cursorOverlay":)" + overlay("cursor-marker"));
    EXPECT_EQ(server.run("xdotool mousemove 300 300 click 1"), 0);
    EXPECT_FALSE(waitForEvent("cursor.clicked", std::chrono::seconds(20)).is_null());
    ASSERT_TRUE(ask("recording.abort", R"("sessionId":")" + sessionId + "\"").ok);
    // Nothing of the aborted recording follows its answer (device news of the shared sound
    // server may), and its folder is gone.
    EXPECT_EQ(server.run("xdotool click 1"), 0);
    while (const auto line = recorder->process.readLine(std::chrono::milliseconds(500))) {
        const Json message = parseJSONLine(*line);
        EXPECT_NE(message.value("event", ""), "cursor.clicked");
        EXPECT_FALSE(message.contains("sessionId")) << *line;
    }
    EXPECT_FALSE(fs::exists(recorder->root.root() / sessionId));
}

TEST_F(ScreenRecordingTest, AnXServerThatGoesAwayEndsTheSource) {
    const std::string sessionId = start(displayTarget());
    std::this_thread::sleep_for(500ms);
    server.kill();
    EXPECT_FALSE(waitForEvent("source.ended", std::chrono::seconds(20)).is_null());
    // What was recorded before is still finalised.
    const fs::path file = stopAndFinalize(sessionId);
    EXPECT_TRUE(fs::exists(file));
}

} // namespace
} // namespace wexi::end_to_end

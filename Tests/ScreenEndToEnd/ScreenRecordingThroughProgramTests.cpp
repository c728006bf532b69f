// Screen recordings driven through the recorder program as a host drives it, on an X server of
// the test's own: the test process is the host, its windows are the host's windows, and the final
// file is decoded to check what the picture held.

#include "EndToEnd/HeavyMarkup.hpp"
#include "EndToEnd/RunningRecorder.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "Support/MediaTestSupport.hpp"
#include "Support/TestServers.hpp"
#include "Support/X11TestSupport.hpp"

#include <algorithm>
#include <complex>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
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
    friend std::ostream& operator<<(std::ostream& stream, const RGB& c) {
        return stream << "rgb(" << c.red << ", " << c.green << ", " << c.blue << ")";
    }
};

constexpr RGB blue{0, 0, 255}, green{0, 255, 0}, magenta{255, 0, 255}, yellow{255, 255, 0};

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

// The middle pixel of a small rectangle of every frame of a file, at the file's own size.
std::vector<RGB> pixelsAt(const fs::path& file, int x, int y) {
    constexpr int side = 8;
    const std::string crop = "crop=" + std::to_string(side) + ":" + std::to_string(side) + ":" +
                             std::to_string(x - side / 2) + ":" + std::to_string(y - side / 2);
    const std::string line = "ffmpeg -v error -nostdin -i '" + file.string() + "' -vf " + crop +
                             " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 pipe:1";
    std::vector<RGB> pixels;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "ffmpeg did not start";
        return pixels;
    }
    std::vector<std::uint8_t> frame(side * side * 3);
    while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
        const auto* p = frame.data() + ((side / 2) * side + side / 2) * 3;
        pixels.push_back(RGB{p[0], p[1], p[2]});
    }
    ::pclose(pipe);
    return pixels;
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
    explicit ScreenRecordingTest(X11Size screenSize = {screenWidth, screenHeight})
        : screen(screenSize), server{screenSize.width, screenSize.height} {}

    const X11Size screen;
    testing::PrivateXServer server;
    testing::HostWindows host{server.display()};
    testing::WindowHelper other{server.display()};
    std::uint32_t backdrop = 0;
    std::unique_ptr<RunningRecorder> recorder;
    std::vector<Json> events;
    int requests = 0;

    void SetUp() override {
        backdrop = other.create({0, 0, screen.width, screen.height}, 0x0000FF, "Backdrop");
        ::setenv("DISPLAY", server.display().c_str(), 1);
        recorder = std::make_unique<RunningRecorder>();
    }

    // When the last command was sent and when its result came, in seconds of the monotonic
    // clock: what a command does happens between the two, however busy the machine.
    struct Exchange {
        double sent = 0;
        double answered = 0;
    };
    Exchange lastExchange;

    static double monotonicSeconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Sends a command; events that come before its result are kept.
    RecorderResult ask(std::string_view name, std::string_view extra = {},
                       std::chrono::seconds patience = std::chrono::seconds(60)) {
        const std::string id = "r" + std::to_string(++requests);
        lastExchange = {monotonicSeconds(), 0};
        EXPECT_TRUE(recorder->process.writeLine(command(id, name, extra)));
        for (;;) {
            const auto line = recorder->process.readLine(patience);
            if (!line) {
                ADD_FAILURE() << "no result for " << name;
                return {};
            }
            const Json message = parseJSONLine(*line);
            if (message.at("kind") == "result") {
                lastExchange.answered = monotonicSeconds();
                return RecorderResult::decode(message);
            }
            events.push_back(message);
        }
    }

    // Where the session's time begins, in seconds of the monotonic clock, as its manifest keeps
    // it: the moment of the file's first picture and sound.
    double recordingStartSeconds(const std::string& sessionId) {
        std::ifstream manifestFile(recorder->root.root() / sessionId / "session.json");
        const Json manifest =
            parseJSONLine(std::string(std::istreambuf_iterator<char>(manifestFile), {}));
        return manifest.at("videoStartTimeSeconds").get<double>();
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

    // Starts a recording with the given target, sound and further configuration; its session id.
    std::string
    start(const std::string& target, const std::string& extra = {},
          const std::string& sound = R"("includeMicrophone":false,"includeSystemAudio":false)") {
        std::string config = R"("config":{"target":)" + target + "," + sound;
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

    // Waits until `count` more frames have been appended to the recording. With more of them
    // than the stream lends out at once (12), the last was read from the screen after this call
    // began, however far behind the encoder runs.
    void waitForAppendedFrames(const std::string& sessionId, std::uint64_t count) {
        const std::string sessionField = R"("sessionId":")" + sessionId + "\"";
        std::optional<std::uint64_t> first;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The barrier gives up after a quarter of a second without a frame, which a loaded
            // machine may take; it is asked again.
            const RecorderResult barrier = ask("recording.markup.capture-barrier", sessionField);
            if (!barrier.ok) {
                ASSERT_EQ(barrier.error->code, Code::markupUnavailable);
                continue;
            }
            const auto sequence = static_cast<std::uint64_t>(
                *barrier.value->object()->at("appendedFrameSequence").number());
            if (!first)
                first = sequence;
            else if (sequence >= *first + count)
                return;
        }
        FAIL() << "no frames were recorded";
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
        // Reaches left of the display from its stored origin: recorded from the left edge.
        {R"("regionDip":{"x":150,"y":0,"width":-200,"height":100})", "", 200, 100},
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
    // The start is answered once the first frame is on disk: what came before the answer is
    // recorded too.
    const double startedAt = recordingStartSeconds(sessionId);
    EXPECT_LE(startedAt, lastExchange.answered);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(ask("recording.pause", R"("sessionId":")" + sessionId + "\"").ok);
    const Exchange paused = lastExchange;
    other.command("fill " + std::to_string(backdrop) + " FF00FF");
    std::this_thread::sleep_for(2s);
    other.command("fill " + std::to_string(backdrop) + " 0000FF");
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(ask("recording.resume", R"("sessionId":")" + sessionId + "\"").ok);
    const Exchange resumed = lastExchange;
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(ask("recording.stop", R"("sessionId":")" + sessionId + "\"").ok);
    const Exchange stopped = lastExchange;
    const Json completed = waitForEvent("recording.completed");
    ASSERT_FALSE(completed.is_null());
    const fs::path file = completed.at("outputPath").get<std::string>();
    // The file lasts from the start to the pause and from the resume to the stop, each taking
    // effect between its command and its answer; the last picture may end up to a frame away.
    const auto probed = testing::probe(file);
    const double duration = std::stod(probed["format"]["duration"].get<std::string>());
    const double frame = 1.0 / 30;
    EXPECT_GE(duration, paused.sent - startedAt + stopped.sent - resumed.answered - frame);
    EXPECT_LE(duration, paused.answered - startedAt + stopped.answered - resumed.sent + frame);
    const DecodedFrames frames = decodeFrames(file, 16, 12);
    ASSERT_GT(frames.frames.size(), 30u); // a busy machine delivers fewer than 30 a second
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

TEST_F(ScreenRecordingTest, AnOverlayUpdateSwapsTheFilterWhileRecording) {
    const std::uint32_t bubble = host.create({400, 40, 160, 160}, 0x00FF00);
    setTitle(host, bubble, "bubble-marker");
    const std::string sessionId = start(displayTarget());
    const std::string session = R"("sessionId":")" + sessionId + "\"";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(
        ask("recording.overlays.update", session + R"(,"cameraBubble":)" + overlay("bubble-marker"))
            .ok);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(ask("recording.overlays.update", session).ok);
    std::this_thread::sleep_for(1s);
    const fs::path file = stopAndFinalize(sessionId);

    // Left out, then kept, then left out again: the bubble's place shows the backdrop, then
    // the bubble, then the backdrop.
    // A busy machine delivers fewer than 30 frames a second; a few a phase are enough here.
    const DecodedFrames frames = decodeFrames(file, 64, 48);
    ASSERT_GT(frames.frames.size(), 9u);
    std::vector<bool> shown;
    for (std::size_t index = 0; index < frames.frames.size(); ++index) {
        const bool green_ = frames.pixel(index, 48, 12).near(green);
        if (shown.empty() || shown.back() != green_)
            shown.push_back(green_);
    }
    EXPECT_EQ(shown, (std::vector<bool>{false, true, false}));
}

// How the host begins a recording: with no window at all, or with its main window made but
// hidden; with a window manager that frames the host's windows, or without one.
struct HostStart {
    const char* name;
    bool hiddenWindowAtStart;
    bool windowManager;
};

void PrintTo(const HostStart& start, std::ostream* stream) {
    *stream << start.name;
}

// A host that shows no window when the recording starts and shows, moves and hides windows
// while it runs. Each step is followed by a new colour of a small window of another
// application (the witness), so that the final file tells which frames were made after which
// step.
class HostWindowsShownLaterTest : public ScreenRecordingTest,
                                  public ::testing::WithParamInterface<HostStart> {
protected:
    static constexpr std::uint32_t hostRed = 0xFF0000;
    static constexpr X11Rect witnessRect{560, 0, 80, 60};
    static constexpr X11Rect bubbleRect{400, 300, 120, 120};
    // Frames are decoded at a quarter of the screen's size.
    static constexpr int scale = 4;

    std::uint32_t witness = 0;
    std::string session;
    std::vector<RGB> steps;

    void SetUp() override {
        if (GetParam().windowManager)
            server.startWindowManager();
        ScreenRecordingTest::SetUp();
        witness = other.create(witnessRect, 0xFFFFFF, "Witness", true, true);
        steps.push_back(RGB{255, 255, 255});
    }

    // The witness takes the next colour, and the recording goes on until frames made after
    // that have reached the file.
    void step() {
        static constexpr RGB colours[] = {{255, 255, 0},   {0, 255, 255}, {0, 0, 0},
                                          {128, 128, 128}, {0, 128, 128}, {128, 128, 0},
                                          {0, 0, 128},     {128, 0, 128}};
        ASSERT_LT(steps.size(), std::size(colours) + 1);
        const RGB colour = colours[steps.size() - 1];
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X", colour.red, colour.green, colour.blue);
        other.command("fill " + std::to_string(witness) + " " + hex);
        steps.push_back(colour);
        waitForAppendedFrames(session, 15);
    }

    // The host's window is on screen (a window manager maps it in a frame of its own).
    void waitUntilShown(std::uint32_t window) {
        const auto deadline = std::chrono::steady_clock::now() + testing::patience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto* reply = xcb_get_window_attributes_reply(
                host.connection(), xcb_get_window_attributes(host.connection(), window), nullptr);
            const bool shown = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(reply);
            if (shown)
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "window " << window << " was not shown";
    }

    // Which step's colour the witness shows in a frame; -1 for none.
    int stepOf(const DecodedFrames& frames, std::size_t frame) const {
        const RGB shown = frames.pixel(frame, (witnessRect.x + witnessRect.width / 2) / scale,
                                       (witnessRect.y + witnessRect.height / 2) / scale);
        for (std::size_t index = 0; index < steps.size(); ++index)
            if (shown.near(steps[index], 30))
                return static_cast<int>(index);
        return -1;
    }
};

TEST_P(HostWindowsShownLaterTest, NoFrameShowsThemButTheNamedOverlayIsKept) {
    constexpr RGB hostColour{255, 0, 0};
    std::uint32_t main = 0;
    if (GetParam().hiddenWindowAtStart)
        main = host.create({40, 40, 160, 120}, hostRed, false);
    session = start(displayTarget());
    ASSERT_FALSE(session.empty());

    // A main window that a window manager frames, a bar that it leaves alone.
    if (!main)
        main = host.create({40, 40, 160, 120}, hostRed, false);
    host.map(main);
    waitUntilShown(main);
    ASSERT_NO_FATAL_FAILURE(step());
    host.move(main, 300, 60);
    ASSERT_NO_FATAL_FAILURE(step());
    const std::uint32_t bar = host.create({100, 300, 200, 60}, hostRed, true, true);
    ASSERT_NO_FATAL_FAILURE(step());
    // The bubble is one more of the host's windows until the host names it.
    const std::uint32_t bubble = host.create(bubbleRect, 0x00FF00, false, true);
    setTitle(host, bubble, "bubble-marker");
    host.map(bubble);
    ASSERT_NO_FATAL_FAILURE(step());
    ASSERT_TRUE(
        ask("recording.overlays.update",
            R"("sessionId":")" + session + R"(","cameraBubble":)" + overlay("bubble-marker"))
            .ok);
    ASSERT_NO_FATAL_FAILURE(step());
    const int named = static_cast<int>(steps.size()) - 1;
    host.unmap(main);
    ASSERT_NO_FATAL_FAILURE(step());
    host.move(main, 200, 180);
    host.map(main);
    waitUntilShown(main);
    ASSERT_NO_FATAL_FAILURE(step());
    host.destroy(bar);
    ASSERT_NO_FATAL_FAILURE(step());
    const fs::path file = stopAndFinalize(session);

    const DecodedFrames frames = decodeFrames(file, screenWidth / scale, screenHeight / scale);
    ASSERT_FALSE(frames.frames.empty());
    // The manager's tray along the bottom shows its red logo; no host window goes there.
    const int scanned = GetParam().windowManager ? (screenHeight - 32) / scale : frames.height;
    std::vector<bool> seen(steps.size());
    for (std::size_t index = 0; index < frames.frames.size(); ++index) {
        for (int y = 0; y < scanned; ++y)
            for (int x = 0; x < frames.width; ++x)
                ASSERT_FALSE(frames.pixel(index, x, y).near(hostColour))
                    << "frame " << index << " shows the host at " << x * scale << ", " << y * scale;
        const int shownStep = stepOf(frames, index);
        ASSERT_GE(shownStep, 0) << "frame " << index << ": the witness is hidden";
        seen[static_cast<std::size_t>(shownStep)] = true;
        if (shownStep >= named) {
            EXPECT_TRUE(frames
                            .pixel(index, (bubbleRect.x + bubbleRect.width / 2) / scale,
                                   (bubbleRect.y + bubbleRect.height / 2) / scale)
                            .near(green))
                << "frame " << index << ": the named bubble is missing";
        }
    }
    // Every step was recorded.
    for (std::size_t index = 1; index < steps.size(); ++index)
        EXPECT_TRUE(seen[index]) << "no frame after step " << index;
}

INSTANTIATE_TEST_SUITE_P(HostStarts, HostWindowsShownLaterTest,
                         ::testing::Values(HostStart{"NoWindow", false, false},
                                           HostStart{"HiddenWindow", true, false},
                                           HostStart{"NoWindowFramedByAManager", false, true},
                                           HostStart{"HiddenWindowFramedByAManager", true, true}),
                         [](const ::testing::TestParamInfo<HostStart>& start) {
                             return std::string(start.param.name);
                         });

// A thick red band across the middle of the picture, drawn as strokes a few pixels apart.
std::string redBandOperations() {
    std::string operations;
    for (int stroke = 0; stroke < 5; ++stroke) {
        const int y = 65535 / 2 - 800 + stroke * 400;
        const std::string action =
            R"({"type":"completeAction","action":{"id":"band)" + std::to_string(stroke) +
            R"(","tool":"freehand","style":{"color":{"red":255,"green":0,"blue":0,"alpha":255},)"
            R"("width":"thick"},"points":[{"x":6000,"y":)" +
            std::to_string(y) + R"(},{"x":59535,"y":)" + std::to_string(y) + R"(}]}})";
        operations += (operations.empty() ? "" : ",") + action;
    }
    return "[" + operations + "]";
}

class ScreenMarkupRecordingTest : public ScreenRecordingTest {
protected:
    static constexpr RGB red{255, 0, 0};
    // Where the band is looked for: away from the pointer, which sits in the screen's middle.
    static constexpr int bandProbeX = screenWidth / 3;

    // Starts a display recording; whether the markup overlay window is in the picture.
    bool startWithMarkupOverlay(const std::string& extra, std::string& sessionId) {
        std::string config = R"("config":{"target":)" + displayTarget() +
                             R"(,"includeMicrophone":false,"includeSystemAudio":false)";
        if (!extra.empty())
            config += "," + extra;
        const RecorderResult started = ask("recording.start", config + "}");
        EXPECT_TRUE(started.ok);
        if (!started.ok)
            return false;
        sessionId = *started.value->object()->at("sessionId").string();
        return *started.value->object()->at("markupOverlayIncluded").boolean();
    }

    // Records a second, sends the band and waits for a frame written after it (its sequence
    // number), records another second and answers the final file.
    fs::path recordWithBand(const std::string& extra, bool markupOverlayIncluded,
                            std::uint64_t& sequence) {
        std::string sessionId;
        EXPECT_EQ(startWithMarkupOverlay(extra, sessionId), markupOverlayIncluded);
        if (sessionId.empty())
            return {};
        std::this_thread::sleep_for(1s);
        sequence = applyBandAndWaitForItsFrame(sessionId);
        std::this_thread::sleep_for(1s);
        return stopAndFinalize(sessionId);
    }

    // Sends the band, then asks for a frame written after it; that frame's sequence number.
    std::uint64_t applyBandAndWaitForItsFrame(const std::string& sessionId) {
        return applyAndWaitForItsFrame(
            sessionId, end_to_end::markupBatchFields("b1", 0, 1, redBandOperations()));
    }

    // Sends a batch, then asks for a frame that shows it; that frame's sequence number (0 when
    // none came). A barrier names a frame appended after it was asked for: when it had to be
    // asked again (`asks` says how often it was asked), frames appended between two asks may
    // already have shown the batch.
    std::uint64_t applyAndWaitForItsFrame(const std::string& sessionId,
                                          const std::string& batchFields, int* asks = nullptr) {
        const std::string session = R"("sessionId":")" + sessionId + "\"";
        const RecorderResult applied = ask("recording.markup.apply", session + "," + batchFields);
        EXPECT_TRUE(applied.ok) << (applied.error ? applied.error->diagnostic.value_or("") : "");
        if (!applied.ok)
            return 0;
        // The barrier waits a quarter of a second for that frame, and a large scene takes a
        // while to draw (the longer on a loaded machine): ask again until one comes.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (asks != nullptr)
                ++*asks;
            const RecorderResult barrier = ask("recording.markup.capture-barrier", session);
            if (barrier.ok)
                return static_cast<std::uint64_t>(
                    *barrier.value->object()->at("appendedFrameSequence").number());
            EXPECT_EQ(barrier.error->code, Code::markupUnavailable);
        }
        ADD_FAILURE() << "no frame showed the markup";
        return 0;
    }
};

TEST_F(ScreenMarkupRecordingTest, MarkupIsBurntIntoEveryFrameFromTheOneTheBarrierNames) {
    std::uint64_t sequence = 0;
    const fs::path file = recordWithBand({}, false, sequence);
    ASSERT_GT(sequence, 1u);

    const std::vector<RGB> band = pixelsAt(file, bandProbeX, screenHeight / 2);
    ASSERT_GE(band.size(), sequence);
    EXPECT_TRUE(band.front().near(blue))
        << "the band was there before it was sent: " << band.front();
    for (std::size_t index = sequence - 1; index < band.size(); ++index)
        ASSERT_TRUE(band[index].near(red))
            << "frame " << index << " of " << band.size() << ": " << band[index];
    // Only the band: the picture beside it is the screen's.
    const std::vector<RGB> beside = pixelsAt(file, bandProbeX, screenHeight / 4);
    for (std::size_t index = 0; index < beside.size(); ++index)
        ASSERT_TRUE(beside[index].near(blue)) << "frame " << index << ": " << beside[index];
}

TEST_F(ScreenMarkupRecordingTest, ACapturedMarkupOverlayWindowIsRecordedAsItShows) {
    // The host's own markup window, which draws nothing of the band: what the recording shows
    // there is the window, not the recorder's drawing.
    const std::uint32_t markupWindow =
        host.create({0, screenHeight / 2 - 40, screenWidth, 80}, 0x00FF00);
    setTitle(host, markupWindow, "markup-marker");
    std::uint64_t sequence = 0;
    const fs::path file =
        recordWithBand(R"("markupOverlay":)" + overlay("markup-marker"), true, sequence);
    ASSERT_GT(sequence, 0u);

    const std::vector<RGB> window = pixelsAt(file, bandProbeX, screenHeight / 2);
    ASSERT_GE(window.size(), sequence);
    for (std::size_t index = 0; index < window.size(); ++index)
        ASSERT_TRUE(window[index].near(green))
            << "frame " << index << " of " << window.size() << ": " << window[index];
}

// A band of five thick strokes across the picture at a row, in one colour, as actions without
// their list's brackets.
std::string bandStrokes(const std::string& prefix, int row, const std::string& color) {
    std::string actions;
    for (int stroke = 0; stroke < 5; ++stroke) {
        const int y = row * 65535 / screenHeight - 800 + stroke * 400;
        actions += (actions.empty() ? "" : ",") +
                   (R"({"id":")" + prefix + std::to_string(stroke) +
                    R"(","tool":"freehand","style":{"color":)" + color +
                    R"(,"width":"thick"},"points":[)") +
                   R"({"x":6000,"y":)" + std::to_string(y) + R"(},{"x":59535,"y":)" +
                   std::to_string(y) + "}]}";
    }
    return actions;
}

std::string replaceScene(const std::string& actions) {
    return "[" + end_to_end::replaceSceneOperation("[" + actions + "]") + "]";
}

// Markup as large as a scene may be, sent while the screen is recorded.
class HeavyMarkupRecordingTest : public ScreenMarkupRecordingTest {
protected:
    static constexpr int markerRow = screenHeight / 8;
    static constexpr int bandRow = screenHeight * 7 / 8;
    static constexpr RGB yellow{255, 255, 0};

    // A yellow band near the top.
    static std::string marker() {
        return replaceScene(bandStrokes("marker", markerRow,
                                        R"({"red":255,"green":255,)"
                                        R"("blue":0,"alpha":255})"));
    }
    // A red band near the bottom, and between the two bands all the points a scene may still
    // hold, in long strokes that cross each other everywhere: the costliest scene to draw.
    static std::string heavyWithBand() {
        const end_to_end::MarkupArea middle{0, 65535 / 4, 65535, 65535 * 3 / 4};
        return replaceScene(
            bandStrokes("band", bandRow, R"({"red":255,"green":0,"blue":0,"alpha":255})") + "," +
            end_to_end::heavyStrokes(7, middle, 2045));
    }
};

// While a heavy scene is drawn, frames go on at their rate with the markup drawn before it; the
// frame a barrier names is the first to show it (or, when the barrier had to be asked again, one
// that shows it), and every frame from the first that shows it on does.
TEST_F(HeavyMarkupRecordingTest, FramesKeepComingWithTheLastMarkupWhileAHeavySceneIsDrawn) {
    const std::string sessionId = start(displayTarget());
    ASSERT_FALSE(sessionId.empty());
    const std::uint64_t markerShown =
        applyAndWaitForItsFrame(sessionId, end_to_end::markupBatchFields("m", 0, 1, marker()));
    int heavyAsks = 0;
    const std::uint64_t heavyShown = applyAndWaitForItsFrame(
        sessionId, end_to_end::markupBatchFields("h", 1, 2, heavyWithBand()), &heavyAsks);
    ASSERT_GT(markerShown, 0u);
    ASSERT_GT(heavyShown, markerShown);
    // And a frame after that one, so that the recording goes on past the scene's first frame.
    const RecorderResult later =
        ask("recording.markup.capture-barrier", R"("sessionId":")" + sessionId + "\"");
    EXPECT_TRUE(later.ok);
    const fs::path file = stopAndFinalize(sessionId);

    const std::vector<RGB> top = pixelsAt(file, bandProbeX, markerRow);
    const std::vector<RGB> bottom = pixelsAt(file, bandProbeX, bandRow);
    std::vector<double> times;
    for (const auto& packet : testing::probePackets(file, "v:0")) {
        const auto& time = packet["pts_time"];
        times.push_back(time.is_string() ? std::stod(time.get<std::string>()) : time.get<double>());
    }
    ASSERT_EQ(top.size(), times.size());
    ASSERT_EQ(bottom.size(), times.size());
    ASSERT_GE(times.size(), heavyShown);
    const std::size_t firstMarker = markerShown - 1;
    const std::size_t namedHeavy = heavyShown - 1;
    // The first frame that shows the heavy scene: the named one, or one before it that was
    // appended while the barrier was asked again.
    std::size_t firstHeavy = namedHeavy;
    if (heavyAsks > 1) {
        while (firstHeavy > firstMarker + 1 && top[firstHeavy - 1].near(blue) &&
               bottom[firstHeavy - 1].near(red))
            --firstHeavy;
    }
    // What the frames around the two named ones show, for a failure's message.
    std::ostringstream around;
    around << "the barriers named frames " << firstMarker << " and " << namedHeavy << " of "
           << times.size() << " (asked " << heavyAsks << " times for the second)"
           << "; top, bottom, time:";
    for (const std::size_t named : {firstMarker, namedHeavy})
        for (std::size_t index = named < 3 ? 0 : named - 3;
             index < std::min(times.size(), named + 3); ++index)
            around << "\n  frame " << index << ": " << top[index] << ", " << bottom[index] << ", "
                   << times[index];
    for (std::size_t index = firstMarker; index < times.size(); ++index) {
        const bool heavy = index >= firstHeavy;
        ASSERT_TRUE(top[index].near(heavy ? blue : yellow))
            << "frame " << index << ": " << top[index] << "; " << around.str();
        ASSERT_TRUE(bottom[index].near(heavy ? red : blue))
            << "frame " << index << ": " << bottom[index] << "; " << around.str();
    }

    // The scene took a while to show (it was being drawn); while it was drawn frames went on,
    // so the picture never held still for a good part of that time. (Drawn between two frames,
    // the picture would hold still for the whole drawing, before or after its first frame.)
    double longestGap = 0;
    for (std::size_t index = firstMarker + 1; index < times.size(); ++index)
        longestGap = std::max(longestGap, times[index] - times[index - 1]);
    const double span = times[firstHeavy] - times[firstMarker];
    EXPECT_LT(longestGap, span / 2) << "the scene showed " << span << " s after the marker, "
                                    << (firstHeavy - firstMarker) << " frames later";
}

// A batch of whole scenes takes the recorder's memory up many times over while it is decoded
// and applied; once the scene is cleared the memory goes back to what it was before it.
TEST_F(HeavyMarkupRecordingTest, MemoryComesBackOnceAHugeSceneIsCleared) {
    const std::string sessionId = start(displayTarget());
    ASSERT_FALSE(sessionId.empty());
    const pid_t recorderProcess = recorder->process.pid();
    ASSERT_GT(
        applyAndWaitForItsFrame(sessionId, end_to_end::markupBatchFields("m", 0, 1, marker())), 0u);
    // The recording's own memory grows over its first frames (the encoder's look-ahead, the
    // first fragments of the file): the figure to come back to is taken once a few seconds of
    // frames are written.
    std::uint64_t written = 0;
    const auto settled = std::chrono::steady_clock::now() + 120s;
    while (written < 150 && std::chrono::steady_clock::now() < settled) {
        const RecorderResult barrier =
            ask("recording.markup.capture-barrier", R"("sessionId":")" + sessionId + "\"");
        if (barrier.ok)
            written = static_cast<std::uint64_t>(
                *barrier.value->object()->at("appendedFrameSequence").number());
    }
    ASSERT_GE(written, 150u);
    const std::optional<std::int64_t> before = end_to_end::residentBytes(recorderProcess);
    ASSERT_TRUE(before);

    // Some 50 MB of command, which a loaded machine takes a good while to decode and apply.
    const RecorderResult applied = ask(
        "recording.markup.apply",
        R"("sessionId":")" + sessionId + "\"," +
            end_to_end::markupBatchFields("full", 1, 2, end_to_end::fullSceneReplacements(256, 0)),
        std::chrono::seconds(600));
    ASSERT_TRUE(applied.ok);
    const std::int64_t revision = 2;
    const std::optional<std::int64_t> peak = end_to_end::residentBytes(recorderProcess, "VmHWM:");
    ASSERT_TRUE(peak);
    EXPECT_GT(*peak, *before * 2) << "the batch took less memory than it does";

    ASSERT_GT(applyAndWaitForItsFrame(
                  sessionId,
                  end_to_end::markupBatchFields("clear", revision, revision + 1, replaceScene(""))),
              0u);
    const std::int64_t allowed = *before + *before / 10;
    std::optional<std::int64_t> now;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        now = end_to_end::residentBytes(recorderProcess);
        if (now && *now <= allowed)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(now);
    EXPECT_LE(*now, allowed) << "resident " << *now / 1'000'000 << " MB, before the batch "
                             << *before / 1'000'000 << " MB, at the peak " << *peak / 1'000'000
                             << " MB";
    stopAndFinalize(sessionId);
}

// The amplitude of one frequency in a stretch of one channel.
double amplitudeOf(const std::vector<float>& samples, std::size_t first, std::size_t count,
                   double frequency, int sampleRate) {
    std::complex<double> sum;
    for (std::size_t index = 0; index < count && first + index < samples.size(); ++index) {
        const double phase = 2 * M_PI * frequency * static_cast<double>(index) / sampleRate;
        sum += static_cast<double>(samples[first + index]) * std::polar(1.0, -phase);
    }
    return 2 * std::abs(sum) / static_cast<double>(count);
}

// A decoded track: when each tone sets in and how loud it is.
struct Tones {
    testing::DecodedAudio audio;

    // The median amplitude of five 40 ms stretches around a time: a tone player that falls
    // behind on a loaded machine leaves short gaps that one stretch alone would report.
    double amplitudeAt(double frequency, double seconds, int channel = 0) const {
        const std::size_t window = static_cast<std::size_t>(audio.sampleRate / 25);
        std::vector<double> amplitudes;
        for (int stretch = -2; stretch <= 2; ++stretch) {
            const double from = std::max(0.0, seconds - audio.firstTime + stretch * 0.04);
            amplitudes.push_back(amplitudeOf(audio.channels[static_cast<std::size_t>(channel)],
                                             static_cast<std::size_t>(from * audio.sampleRate),
                                             window, frequency, audio.sampleRate));
        }
        std::sort(amplitudes.begin(), amplitudes.end());
        return amplitudes[2];
    }
    // Seconds from the file's start to where the tone first reaches half of `amplitude`; -1
    // when it never does.
    double onset(double frequency, double amplitude) const {
        const std::size_t window = static_cast<std::size_t>(audio.sampleRate / 100);
        const std::size_t hop = static_cast<std::size_t>(audio.sampleRate / 1000);
        const auto& samples = audio.channels[0];
        for (std::size_t first = 0; first + window <= samples.size(); first += hop) {
            if (amplitudeOf(samples, first, window, frequency, audio.sampleRate) >= amplitude / 2)
                return audio.firstTime + static_cast<double>(first + window / 2) / audio.sampleRate;
        }
        return -1;
    }
};

double decibels(double measured, double expected) {
    return 20 * std::log10(measured / expected);
}

double secondsBetween(std::uint64_t earlier, std::uint64_t later) {
    return (static_cast<double>(later) - static_cast<double>(earlier)) / 1e9;
}

// Recordings with sound, on a sound server of the test's own: its default output is what the
// system plays, and two test microphones hear what the test plays into them.
class ScreenAudioRecordingTest : public ScreenRecordingTest {
protected:
    explicit ScreenAudioRecordingTest(X11Size screenSize = {screenWidth, screenHeight})
        : ScreenRecordingTest(screenSize) {}

    static constexpr double systemFrequency = 1000, systemAmplitude = 0.25;
    static constexpr double firstFrequency = 600, secondFrequency = 850, microphoneAmplitude = 0.2;

    pulse_test::PrivatePulseServer sound{
        {"module-null-sink sink_name=speakers format=float32le rate=48000 channels=2"}};
    std::optional<pulse_test::TestMicrophone> firstMicrophone, secondMicrophone;

    void SetUp() override {
        ::setenv("PULSE_SERVER", sound.name().c_str(), 1);
        firstMicrophone.emplace(sound.name(), 1);
        secondMicrophone.emplace(sound.name(), 1);
        ScreenRecordingTest::SetUp();
    }
    void TearDown() override {
        // The recorder goes before the sound server it records from.
        recorder.reset();
        testing_support::useTestServers();
    }

    std::unique_ptr<pulse_test::TonePlayer> tone(const std::string& sink, double frequency,
                                                 double amplitude, int channels, bool soundAtOnce) {
        return std::make_unique<pulse_test::TonePlayer>(pulse_test::ToneOptions{
            sound.name(), sink, amplitude, frequency, channels, soundAtOnce});
    }

    std::string microphoneToken(const pulse_test::TestMicrophone& microphone) {
        const RecorderResult listed = ask("sources.list", R"("sourceType":"microphone")");
        EXPECT_TRUE(listed.ok);
        if (!listed.ok)
            return {};
        for (const JSONValue& source : *listed.value->object()->at("sources").array()) {
            const auto& entry = *source.object();
            if (*entry.at("name").string() == microphone.sourceName())
                return *entry.at("sourceId").string();
        }
        ADD_FAILURE() << microphone.sourceName() << " is not listed";
        return {};
    }

    std::string startWithSound(bool microphone, bool systemAudio, const std::string& deviceToken) {
        std::string choice = R"("includeMicrophone":)" +
                             std::string(microphone ? "true" : "false") +
                             R"(,"includeSystemAudio":)" + (systemAudio ? "true" : "false");
        if (!deviceToken.empty())
            choice += R"(,"microphoneDeviceId":")" + deviceToken + "\"";
        return start(displayTarget(), {}, choice);
    }

    // One microphone's tone, then from the switch the other's alone, each at its level; the file's
    // time runs with the host's from the start, so the switch lies no earlier than `hostTime`.
    void expectSwitch(const fs::path& file, double before, double after, double hostTime) {
        const Tones tones = tonesOf(file);
        const double end = static_cast<double>(tones.audio.frames()) / tones.audio.sampleRate;
        const double onset = tones.onset(before, microphoneAmplitude);
        const double switched = tones.onset(after, microphoneAmplitude);
        ASSERT_GE(onset, 0);
        ASSERT_GT(switched, onset + 0.3);
        EXPECT_GT(switched, hostTime - 0.1);
        const double between = (onset + switched) / 2;
        EXPECT_NEAR(decibels(tones.amplitudeAt(before, between), microphoneAmplitude), 0, 1);
        EXPECT_LT(tones.amplitudeAt(after, between), 0.01);
        EXPECT_NEAR(decibels(tones.amplitudeAt(after, end - 0.4), microphoneAmplitude), 0, 1);
        EXPECT_LT(tones.amplitudeAt(before, end - 0.4), 0.01);
    }

    static Tones tonesOf(const fs::path& file) {
        Tones tones{testing::decodeAudio(file)};
        EXPECT_GT(tones.audio.frames(), 0u) << "no sound in " << file;
        return tones;
    }

    // Where two system tones set in: the second one, played after the sound moved or came back,
    // lies as far from the first as on the host's clock (the time between was neither cut out
    // nor shifted), and both are at their level. A new stream's first stamp is an estimate (a
    // few hundredths of a second late at times), and a loaded machine delays the players a
    // little more. Onsets of -1 when a tone is missing.
    struct Onsets {
        double earlier = -1, later = -1;
    };
    static Onsets expectApartAsPlayed(const Tones& tones, double earlier,
                                      std::uint64_t earlierSoundAt, double later,
                                      std::uint64_t laterSoundAt) {
        const Onsets onsets{tones.onset(earlier, systemAmplitude),
                            tones.onset(later, systemAmplitude)};
        EXPECT_GT(onsets.earlier, 0);
        EXPECT_GT(onsets.later, 0) << "no system audio after the move";
        if (onsets.earlier < 0 || onsets.later < 0)
            return onsets;
        EXPECT_NEAR(onsets.later - onsets.earlier, secondsBetween(earlierSoundAt, laterSoundAt),
                    0.15);
        EXPECT_NEAR(decibels(tones.amplitudeAt(earlier, onsets.earlier + 0.5), systemAmplitude), 0,
                    1);
        EXPECT_NEAR(decibels(tones.amplitudeAt(later, onsets.later + 0.5), systemAmplitude), 0, 1);
        return onsets;
    }
};

TEST_F(ScreenAudioRecordingTest, TheFinalFileCarriesSystemAndMicrophoneTonesAtTheirOffsets) {
    const auto system = tone("speakers", systemFrequency, systemAmplitude, 2, false);
    const auto microphone =
        tone(firstMicrophone->sinkName(), firstFrequency, microphoneAmplitude, 1, false);
    const std::string sessionId = startWithSound(true, true, microphoneToken(*firstMicrophone));
    ASSERT_FALSE(sessionId.empty());
    const double startedAt = recordingStartSeconds(sessionId);
    std::this_thread::sleep_for(1s);
    system->startSound();
    std::this_thread::sleep_for(1s);
    microphone->startSound();
    std::this_thread::sleep_for(1500ms);
    const fs::path file = stopAndFinalize(sessionId);

    const auto probed = testing::probe(file);
    ASSERT_EQ(probed["streams"].size(), 2u);
    const Tones tones = tonesOf(file);
    const double systemOnset = tones.onset(systemFrequency, systemAmplitude);
    const double microphoneOnset = tones.onset(firstFrequency, microphoneAmplitude);
    ASSERT_GT(systemOnset, 0);
    ASSERT_GT(microphoneOnset, 0);
    EXPECT_NEAR(microphoneOnset - systemOnset,
                secondsBetween(system->firstSoundAt(), microphone->firstSoundAt()), 0.03);
    // The system tone lies where its player says it reached the output, counted from the
    // session's start.
    EXPECT_NEAR(systemOnset, static_cast<double>(system->firstSoundAt()) / 1e9 - startedAt, 0.05);
    // Mixed at unity gain: each tone at its own level, on both channels.
    for (int channel = 0; channel < static_cast<int>(tones.audio.channels.size()); ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(decibels(tones.amplitudeAt(systemFrequency, microphoneOnset + 0.5, channel),
                             systemAmplitude),
                    0, 1);
        EXPECT_NEAR(decibels(tones.amplitudeAt(firstFrequency, microphoneOnset + 0.5, channel),
                             microphoneAmplitude),
                    0, 1);
    }
    EXPECT_LT(tones.amplitudeAt(firstFrequency, systemOnset + 0.3), 0.01);
}

TEST_F(ScreenAudioRecordingTest, AMicrophoneSwitchedOnLaterIsCarriedFromThatMoment) {
    const auto microphone =
        tone(firstMicrophone->sinkName(), firstFrequency, microphoneAmplitude, 1, true);
    const auto system = tone("speakers", systemFrequency, systemAmplitude, 2, true);
    const std::string sessionId = startWithSound(false, true, microphoneToken(*firstMicrophone));
    ASSERT_FALSE(sessionId.empty());
    const double startedAt = recordingStartSeconds(sessionId);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(
        ask("microphone.set-enabled", R"("sessionId":")" + sessionId + R"(","enabled":true)").ok);
    const Exchange switchedOn = lastExchange;
    std::this_thread::sleep_for(1500ms);

    std::vector<std::string> sideFiles;
    for (const auto& entry : fs::directory_iterator(recorder->root.root() / sessionId)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, std::regex("microphone-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"
                                              "\\.caf")))
            sideFiles.push_back(name);
    }
    EXPECT_EQ(sideFiles.size(), 1u);
    const fs::path file = stopAndFinalize(sessionId);

    const Tones tones = tonesOf(file);
    // The microphone is heard from the moment it was switched on: after the command was sent,
    // and by its answer, which comes once the microphone runs.
    const double onset = tones.onset(firstFrequency, microphoneAmplitude);
    EXPECT_GE(onset, switchedOn.sent - startedAt - 0.03);
    EXPECT_LE(onset, switchedOn.answered - startedAt + 0.1)
        << "answered " << switchedOn.answered - switchedOn.sent << " s after it was sent";
    const double expected = switchedOn.answered - startedAt;

    EXPECT_LT(tones.amplitudeAt(firstFrequency, 0.5), 0.01) << "the microphone was off";
    EXPECT_NEAR(decibels(tones.amplitudeAt(firstFrequency, expected + 0.8), microphoneAmplitude), 0,
                1);
    EXPECT_NEAR(decibels(tones.amplitudeAt(systemFrequency, expected), systemAmplitude), 0, 1);
}

TEST_F(ScreenAudioRecordingTest, SelectingAnotherMicrophoneSwitchesTheDevice) {
    const auto first =
        tone(firstMicrophone->sinkName(), firstFrequency, microphoneAmplitude, 1, true);
    const auto second =
        tone(secondMicrophone->sinkName(), secondFrequency, microphoneAmplitude, 1, true);
    const std::string secondToken = microphoneToken(*secondMicrophone);
    const std::string sessionId = startWithSound(true, false, microphoneToken(*firstMicrophone));
    ASSERT_FALSE(sessionId.empty());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const double selectedAt =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(ask("microphone.select",
                    R"("sessionId":")" + sessionId + R"(","deviceId":")" + secondToken + "\"")
                    .ok);
    std::this_thread::sleep_for(1500ms);
    const fs::path file = stopAndFinalize(sessionId);

    expectSwitch(file, firstFrequency, secondFrequency, selectedAt);
}

TEST_F(ScreenAudioRecordingTest, AnUnpluggedMicrophoneFallsBackAndTheHostHearsOfIt) {
    const auto first =
        tone(firstMicrophone->sinkName(), firstFrequency, microphoneAmplitude, 1, true);
    const auto second =
        tone(secondMicrophone->sinkName(), secondFrequency, microphoneAmplitude, 1, true);
    const std::string sessionId = startWithSound(true, false, microphoneToken(*secondMicrophone));
    ASSERT_FALSE(sessionId.empty());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    events.clear();
    const double unpluggedAt =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    secondMicrophone->unplug();
    const Json changed = waitForEvent("devices.changed", 10s);
    ASSERT_FALSE(changed.is_null());
    EXPECT_EQ(changed.value("deviceType", ""), "microphone");
    std::this_thread::sleep_for(1500ms);
    const fs::path file = stopAndFinalize(sessionId);

    // The recording went on with the microphone that is left, from where the other one left.
    expectSwitch(file, secondFrequency, firstFrequency, unpluggedAt);
}

// What the system plays, as the desktop's sound changes under a recording: a first tone before
// the change, a second one that sets in a second after it, on the output that is the default
// then.
TEST_F(ScreenAudioRecordingTest, SystemAudioFollowsTheDefaultOutputAndKeepsItsTime) {
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        std::function<void(const std::string& soundServer, pulse_test::LoadedModule& headset)>
            change;
    };
    const Case cases[] = {
        {"another output becomes the default", "speakers", "headset",
         [](const std::string& soundServer, pulse_test::LoadedModule&) {
             pulse_test::pactl(soundServer, "set-default-sink headset");
         }},
        {"the recorded output goes away", "headset", "speakers",
         [](const std::string&, pulse_test::LoadedModule& headset) { headset.unload(); }},
    };
    constexpr double newOutputFrequency = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pulse_test::LoadedModule headset(
            sound.name(), "module-null-sink sink_name=headset format=float32le rate=48000 "
                          "channels=2");
        pulse_test::pactl(sound.name(), std::string("set-default-sink ") + c.first);
        const auto first = tone(c.first, systemFrequency, systemAmplitude, 2, false);
        const auto second = tone(c.second, newOutputFrequency, systemAmplitude, 2, false);
        const std::string sessionId = startWithSound(false, true, "");
        ASSERT_FALSE(sessionId.empty());
        std::this_thread::sleep_for(500ms);
        first->startSound();
        std::this_thread::sleep_for(1s);
        c.change(sound.name(), headset);
        std::this_thread::sleep_for(1s);
        second->startSound();
        std::this_thread::sleep_for(2s);
        const fs::path file = stopAndFinalize(sessionId);

        expectApartAsPlayed(tonesOf(file), systemFrequency, first->firstSoundAt(),
                            newOutputFrequency, second->firstSoundAt());
        events.clear();
    }
}

// A recording with system audio and a microphone whose sound server is killed under it.
class SoundServerLossTest : public ScreenAudioRecordingTest {
protected:
    static constexpr double laterFrequency = 1300;

    std::unique_ptr<pulse_test::TonePlayer> system, microphone, later;
    std::string sessionId;
    // When the first system tone reached the server, and when the server was killed (monotonic
    // nanoseconds): together they place the loss in the final file.
    std::uint64_t firstSystemSoundAt = 0;
    std::uint64_t killedAt = 0;

    void startAndKillTheServer() {
        microphone =
            tone(firstMicrophone->sinkName(), firstFrequency, microphoneAmplitude, 1, true);
        system = tone("speakers", systemFrequency, systemAmplitude, 2, false);
        sessionId = startWithSound(true, true, microphoneToken(*firstMicrophone));
        ASSERT_FALSE(sessionId.empty());
        std::this_thread::sleep_for(500ms);
        system->startSound();
        std::this_thread::sleep_for(1s);
        events.clear();
        killedAt = monotonicNow();
        sound.kill();
        // The players' streams went with the server.
        firstSystemSoundAt = system->firstSoundAt();
        system.reset();
        microphone.reset();
        // The microphones are gone with it: the host hears of it as of any device change.
        const Json changed = waitForEvent("devices.changed");
        EXPECT_FALSE(changed.is_null()) << "no devices.changed when the sound server went";
        if (!changed.is_null()) {
            EXPECT_EQ(changed.value("deviceType", ""), "microphone");
        }
    }

    static std::uint64_t monotonicNow() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
               static_cast<std::uint64_t>(now.tv_nsec);
    }
};

TEST_F(SoundServerLossTest, ASoundServerThatComesBackIsRecordedAgainAtItsTime) {
    ASSERT_NO_FATAL_FAILURE(startAndKillTheServer());
    // Away for a second, as a desktop's sound server is while it restarts.
    std::this_thread::sleep_for(1s);
    events.clear();
    sound.restart();
    firstMicrophone->reload();
    secondMicrophone->reload();
    microphone = tone(firstMicrophone->sinkName(), firstFrequency, microphoneAmplitude, 1, true);
    later = tone("speakers", laterFrequency, systemAmplitude, 2, false);
    const Json changed = waitForEvent("devices.changed");
    ASSERT_FALSE(changed.is_null()) << "no devices.changed when the sound server came back";
    std::this_thread::sleep_for(1s);
    later->startSound();
    std::this_thread::sleep_for(2s);
    const fs::path file = stopAndFinalize(sessionId);

    const Tones tones = tonesOf(file);
    const Onsets onsets = expectApartAsPlayed(tones, systemFrequency, firstSystemSoundAt,
                                              laterFrequency, later->firstSoundAt());
    ASSERT_GT(onsets.earlier, 0);
    // Both sounds before the loss and after the return, silence where the server was away.
    const double lost = onsets.earlier + secondsBetween(firstSystemSoundAt, killedAt);
    EXPECT_NEAR(decibels(tones.amplitudeAt(systemFrequency, lost - 0.3), systemAmplitude), 0, 1);
    EXPECT_NEAR(decibels(tones.amplitudeAt(firstFrequency, lost - 0.3), microphoneAmplitude), 0, 1);
    EXPECT_LT(tones.amplitudeAt(systemFrequency, lost + 0.5), 0.01);
    EXPECT_LT(tones.amplitudeAt(firstFrequency, lost + 0.5), 0.01);
    if (onsets.later > 0) {
        EXPECT_NEAR(
            decibels(tones.amplitudeAt(firstFrequency, onsets.later + 0.5), microphoneAmplitude), 0,
            1)
            << "the microphone was not recorded again";
    }
}

TEST_F(SoundServerLossTest, ASoundServerThatNeverComesBackLeavesTheSoundUpToTheLoss) {
    ASSERT_NO_FATAL_FAILURE(startAndKillTheServer());
    std::this_thread::sleep_for(1500ms);
    const fs::path file = stopAndFinalize(sessionId);

    const Tones tones = tonesOf(file);
    const double systemOnset = tones.onset(systemFrequency, systemAmplitude);
    ASSERT_GT(systemOnset, 0);
    const double lost = systemOnset + secondsBetween(firstSystemSoundAt, killedAt);
    EXPECT_NEAR(decibels(tones.amplitudeAt(systemFrequency, lost - 0.3), systemAmplitude), 0, 1);
    EXPECT_NEAR(decibels(tones.amplitudeAt(firstFrequency, lost - 0.3), microphoneAmplitude), 0, 1);
    // The pictures go on after the loss.
    const auto probed = testing::probe(file);
    EXPECT_GT(std::stod(probed["format"]["duration"].get<std::string>()), lost + 1);
}

// A display that changes while it is recorded, as a desktop's monitor gets another mode (xrandr as
// a user runs it, which switches the monitor off and on again to shrink the screen): the
// recording of a whole display, or of a region the display still holds, goes on and shows the
// display as it now is; a region the display no longer holds ends the source. Either way the
// file runs until the stop, with the sound recorded after the change.
struct DisplayChange {
    const char* name;
    // The part of the display recorded, relative to its origin; none: the whole display.
    std::optional<X11Rect> region;
    // The display's mode after the change, and xrandr's further options.
    X11Size to;
    const char* options;
    // Where the recorded picture lies in the file after the change; none: the source ends.
    std::optional<X11Rect> picture;
};

void PrintTo(const DisplayChange& change, std::ostream* stream) {
    *stream << change.name;
}

class DisplayChangeTest : public ScreenAudioRecordingTest,
                          public ::testing::WithParamInterface<DisplayChange> {
protected:
    // Xvfb's screen can take any size up to the one it started with.
    DisplayChangeTest() : ScreenAudioRecordingTest({1920, 1080}) {}

    static constexpr X11Size firstMode{1280, 720};
    static constexpr X11Rect witnessRect{120, 120, 120, 90};
    // Frames are decoded at an eighth of the file's size.
    static constexpr int scale = 8;

    int setMode(const std::string& output, X11Size size, const std::string& options = {}) {
        return server.run("xrandr --output " + output + " --mode " + std::to_string(size.width) +
                          "x" + std::to_string(size.height) + " " + options);
    }

    int eventsNamed(const std::string& name) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Json& e) {
            return e.value("event", "") == name;
        }));
    }
};

TEST_P(DisplayChangeTest, TheRecordingFollowsTheDisplayOrItsSourceEndsAndNoSoundIsLost) {
    const DisplayChange& change = GetParam();
    const std::string output = other.command("modes 1280x720 1024x600 1440x1080 640x360");
    ASSERT_EQ(setMode(output, firstMode), 0);
    const std::uint32_t witness = other.create(witnessRect, 0xFFFFFF, "Witness");
    // A window in each corner of the display as it will be.
    constexpr int side = 80;
    const struct {
        RGB colour;
        std::uint32_t rgb;
        int x, y;
    } corners[] = {{green, 0x00FF00, 0, 0},
                   {magenta, 0xFF00FF, change.to.width - side, 0},
                   {yellow, 0xFFFF00, 0, change.to.height - side},
                   {RGB{255, 255, 255}, 0xFFFFFF, change.to.width - side, change.to.height - side}};
    for (const auto& corner : corners)
        other.create({corner.x, corner.y, side, side}, corner.rgb, "Corner");

    const std::string token = displayToken();
    std::string target = R"({"type":"display","sourceId":")" + token + R"("})";
    if (change.region) {
        const X11Rect& r = *change.region;
        target = R"({"type":"region","displaySourceId":")" + token + R"(","regionDip":{"x":)" +
                 std::to_string(r.x) + R"(,"y":)" + std::to_string(r.y) + R"(,"width":)" +
                 std::to_string(r.width) + R"(,"height":)" + std::to_string(r.height) + "}}";
    }
    const auto system = tone("speakers", systemFrequency, systemAmplitude, 2, false);
    const std::string session =
        start(target, {}, R"("includeMicrophone":false,"includeSystemAudio":true)");
    ASSERT_FALSE(session.empty());
    ASSERT_NO_FATAL_FAILURE(waitForAppendedFrames(session, 15));

    ASSERT_EQ(setMode(output, change.to, change.options), 0);
    system->startSound();
    // The witness repaints, each colour held until frames read after it reached the file.
    static constexpr RGB palette[] = {{0, 255, 255}, {255, 0, 0},   {128, 128, 128}, {255, 128, 0},
                                      {0, 128, 0},   {128, 0, 128}, {128, 128, 0}};
    std::vector<RGB> steps;
    if (change.picture) {
        for (int step = 0; step < 20; ++step) {
            const RGB colour = palette[static_cast<std::size_t>(step) % std::size(palette)];
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X%02X%02X", colour.red, colour.green, colour.blue);
            other.command("fill " + std::to_string(witness) + " " + hex);
            steps.push_back(colour);
            ASSERT_NO_FATAL_FAILURE(waitForAppendedFrames(session, 15));
        }
    } else {
        ASSERT_FALSE(waitForEvent("source.ended").is_null());
        // The recording goes on without pictures; the sound it records must reach the file.
        while (system->firstSoundAt() == 0)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1500ms);
    }

    const auto stopSent = std::chrono::steady_clock::now();
    const RecorderResult stopped = ask("recording.stop", R"("sessionId":")" + session + "\"");
    ASSERT_TRUE(stopped.ok);
    const auto stopAnswered = std::chrono::steady_clock::now();
    const Json completed = waitForEvent("recording.completed");
    ASSERT_FALSE(completed.is_null());
    const fs::path file = completed.at("outputPath").get<std::string>();
    EXPECT_EQ(eventsNamed("source.ended"), change.picture ? 0 : 1);

    // The file covers the recorded time: from its start, which the tone's onset places on the
    // host's clock, to the stop, which came between the stop's sending and its answer.
    const Tones tones = tonesOf(file);
    const double onset = tones.onset(systemFrequency, systemAmplitude);
    ASSERT_GT(onset, 0);
    const auto hostSeconds = [](std::chrono::steady_clock::time_point time) {
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    const double fileStart = static_cast<double>(system->firstSoundAt()) / 1e9 - onset;
    const double duration =
        std::stod(testing::probe(file)["format"]["duration"].get<std::string>());
    EXPECT_GE(duration, hostSeconds(stopSent) - fileStart - 0.1);
    EXPECT_LE(duration, hostSeconds(stopAnswered) - fileStart + 0.1);
    // The tone played after the change is in it until the end, long after the last picture of a
    // source that ended; looked for half a second before the end, as on a loaded machine the
    // last tenths may not have reached the recorder when the stop came.
    EXPECT_NEAR(decibels(tones.amplitudeAt(systemFrequency, duration - 0.5), systemAmplitude), 0,
                1);
    if (!change.picture)
        return;

    const X11Size recorded =
        change.region ? X11Size{change.region->width, change.region->height} : firstMode;
    const X11Rect captured =
        change.region.value_or(X11Rect{0, 0, change.to.width, change.to.height});
    const X11Rect& picture = *change.picture;
    // Where a point of the display lies in the decoded frames after the change.
    const auto inFrame = [&](int x, int y) {
        return std::pair{(picture.x + (x - captured.x) * picture.width / captured.width) / scale,
                         (picture.y + (y - captured.y) * picture.height / captured.height) / scale};
    };
    const DecodedFrames frames =
        decodeFrames(file, recorded.width / scale, recorded.height / scale);
    ASSERT_FALSE(frames.frames.empty());
    // New pictures kept coming: the witness's colours, in order.
    const auto [witnessX, witnessY] =
        inFrame(witnessRect.x + witnessRect.width / 2, witnessRect.y + witnessRect.height / 2);
    std::size_t next = 0, seen = 0;
    for (std::size_t index = 0; index < frames.frames.size() && next < steps.size(); ++index) {
        const RGB shown = frames.pixel(index, witnessX, witnessY);
        for (std::size_t step = next; step < std::min(next + 3, steps.size()); ++step) {
            if (shown.near(steps[step])) {
                ++seen;
                next = step + 1;
                break;
            }
        }
    }
    EXPECT_GE(seen * 10, steps.size() * 9) << seen << " of " << steps.size() << " repaints";
    if (change.region)
        return;
    // The whole display as it now is, between black bars.
    const std::size_t last = frames.frames.size() - 1;
    for (const auto& corner : corners) {
        const auto [x, y] = inFrame(corner.x + side / 2, corner.y + side / 2);
        EXPECT_TRUE(frames.pixel(last, x, y).near(corner.colour))
            << "corner at " << corner.x << ", " << corner.y << ": " << frames.pixel(last, x, y);
    }
    const auto [middleX, middleY] = inFrame(change.to.width / 2, change.to.height / 2);
    EXPECT_TRUE(frames.pixel(last, middleX, middleY).near(blue));
    const X11Rect bars[] = {
        {0, 0, picture.x, recorded.height},
        {picture.right(), 0, recorded.width - picture.right(), recorded.height},
        {0, 0, recorded.width, picture.y},
        {0, picture.bottom(), recorded.width, recorded.height - picture.bottom()}};
    for (const X11Rect& bar : bars) {
        if (bar.isEmpty())
            continue;
        const RGB shown =
            frames.pixel(last, (bar.x + bar.width / 2) / scale, (bar.y + bar.height / 2) / scale);
        EXPECT_TRUE(shown.near(RGB{})) << "bar at " << bar.x << ", " << bar.y << ": " << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DisplayChangeTest,
    ::testing::Values(
        DisplayChange{"Shrunk", std::nullopt, {1024, 600}, "", X11Rect{24, 0, 1229, 720}},
        DisplayChange{"Grown", std::nullopt, {1440, 1080}, "", X11Rect{160, 0, 960, 720}},
        // A desktop scaled by two: half the pixels each way, twice the dots an inch.
        DisplayChange{"Scaled", std::nullopt, {640, 360}, "--dpi 192", X11Rect{0, 0, 1280, 720}},
        DisplayChange{"RegionStillInside",
                      X11Rect{100, 100, 320, 240},
                      {1024, 600},
                      "",
                      X11Rect{0, 0, 320, 240}},
        DisplayChange{
            "RegionLeftOutside", X11Rect{960, 560, 240, 120}, {1024, 600}, "", std::nullopt}),
    [](const ::testing::TestParamInfo<DisplayChange>& change) {
        return std::string(change.param.name);
    });

} // namespace
} // namespace wexi::end_to_end

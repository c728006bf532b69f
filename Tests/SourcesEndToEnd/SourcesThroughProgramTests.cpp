// Displays, windows and microphones listed through the recorder program as a host lists them,
// on an X server and a sound server of the test's own: the test process is the host, so its
// windows are the host's; a helper process plays another application.

#include "EndToEnd/RunningRecorder.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "Support/TestServers.hpp"
#include "Support/X11TestSupport.hpp"

#include <regex>
#include <set>

#include <stdlib.h>
#include <unistd.h>

namespace wexi::end_to_end {
namespace {

using namespace std::chrono_literals;
using Code = RecorderStableErrorCode;

// The object must really be one. Comparing the complete list of keys catches a surplus field as
// well as a missing one.
std::vector<std::string> keysOf(const JSONValue& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : *object.object()) {
        keys.push_back(key);
    }
    return keys;
}

// A missing key throws and so ends the test. The reference points into `object`, so it is good
// only while that value lives unchanged.
const std::string& text(const JSONValue& object, const char* key) {
    return *object.object()->at(key).string();
}

double number(const JSONValue& object, const char* key) {
    return *object.object()->at(key).number();
}

// Built to compare with a frameDip as a whole, so that one check covers all four numbers and rules
// out further fields.
JSONValue rectangle(double x, double y, double width, double height) {
    JSONValue::Object value;
    value["x"] = x;
    value["y"] = y;
    value["width"] = width;
    value["height"] = height;
    return JSONValue(std::move(value));
}

// The recorder on a 1280 x 720 X server split into two monitors, left (primary) and right, and
// a sound server with two microphones, "Beta" its default and "alpha", beside an output whose
// monitor is no microphone.
class SourcesTest : public ::testing::Test {
protected:
    testing::PrivateXServer server{1280, 720};
    // The load order is chosen so that it cannot pass for the sorted one: Beta is made first and
    // is the default, and a sort by character code would also put "B" before "a". Only sorting
    // that ignores case gives alpha, Beta.
    pulse_test::PrivatePulseServer sound{{
        "module-null-sink sink_name=wexi_out",
        "module-null-source source_name=wexi_mic_beta description=Beta",
        "module-null-source source_name=wexi_mic_alpha description=alpha",
    }};
    // Created in SetUp and not with the fixture, because the servers must be arranged first.
    std::unique_ptr<RunningRecorder> recorder;
    int requests = 0;

    void SetUp() override {
        // Giving the screen's output to the left monitor replaces the monitor the server made.
        ASSERT_EQ(server.run("xrandr --setmonitor wexi-left 640/160x720/90+0+0 screen"), 0);
        // The geometry reads width in pixels/millimetres, then height, then the offset: 640 pixels
        // wide, starting at x 640, where the left monitor ends. "none" means that no output
        // belongs to it.
        ASSERT_EQ(server.run("xrandr --setmonitor wexi-right 640/160x720/90+640+0 none"), 0);
        pulse_test::pactl(sound.name(), "set-default-source wexi_mic_beta");
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::setenv("PULSE_SERVER", sound.name().c_str(), 1);
        // Started last: it finds the private servers through the two variables just set, and its
        // first listing must already see both monitors and the default microphone.
        recorder = std::make_unique<RunningRecorder>();
    }

    void TearDown() override {
        // The recorder goes while both private servers still exist; they are members of the
        // fixture and are destroyed only after TearDown.
        recorder.reset();
        testing_support::useTestServers();
    }

    // `extra` is raw JSON text for further members of the command, without braces, for example
    // "sourceType":"display". Ids run r1, r2 and so on within a test.
    RecorderResult ask(std::string_view name, std::string_view extra = {}) {
        return recorder->ask("r" + std::to_string(++requests), name, extra);
    }

    // Hands back the bare answer, for tests that expect a failure; sources() is the variant that
    // demands success.
    RecorderResult list(std::string_view kind) {
        return ask("sources.list", R"("sourceType":")" + std::string(kind) + "\"");
    }

    JSONValue::Array sources(std::string_view kind) {
        const RecorderResult result = list(kind);
        // EXPECT and an explicit return stand here because an ASSERT returns nothing and cannot be
        // used in a function with a result. After a failure the caller gets an empty list.
        EXPECT_TRUE(result.ok) << kind << ": "
                               << (result.error ? result.error->diagnostic.value_or("") : "");
        if (!result.ok) {
            return {};
        }
        EXPECT_EQ(text(*result.value, "sourceType"), kind);
        EXPECT_EQ(keysOf(*result.value), (std::vector<std::string>{"sourceType", "sources"}));
        return *result.value->object()->at("sources").array();
    }

    // Each call makes a new listing, so comparing two results shows whether the tokens outlast a
    // listing.
    std::vector<std::string> field(std::string_view kind, const char* key) {
        std::vector<std::string> values;
        for (const auto& source : sources(kind)) {
            values.push_back(text(source, key));
        }
        return values;
    }

    std::string tokenNamed(std::string_view kind, const std::string& name) {
        for (const auto& source : sources(kind)) {
            if (text(source, "name") == name) {
                return text(source, "sourceId");
            }
        }
        // The test goes on with an empty token after this failure; the first source of that name
        // wins if there are several.
        ADD_FAILURE() << "no " << kind << " named " << name;
        return {};
    }

    // Starts a recording of the display and aborts it again: the answer tells whether the
    // catalogue resolved the token.
    RecorderResult recordDisplay(const std::string& token) {
        const RecorderResult started = ask(
            "recording.start", R"("config":{"target":{"type":"display","sourceId":")" + token +
                                   R"("},"includeMicrophone":false,"includeSystemAudio":false})");
        // A started recording is aborted at once, so that the helper can be used several times in
        // one test. A refused one has nothing to clean up.
        if (started.ok) {
            const std::string sessionId = text(*started.value, "sessionId");
            EXPECT_TRUE(ask("recording.abort", R"("sessionId":")" + sessionId + "\"").ok);
        }
        return started;
    }

    // Works like recordDisplay: start, stop again if that succeeded, and hand back the answer to
    // the start, which shows whether the token was resolved.
    RecorderResult previewMicrophone(const std::string& token) {
        const RecorderResult started =
            ask("microphone.preview.start", R"("deviceId":")" + token + "\"");
        if (started.ok) {
            EXPECT_TRUE(ask("microphone.preview.stop").ok);
        }
        return started;
    }
};

// Tokens are 32 upper-case hexadecimal digits behind a prefix that tells the kind, so a token of
// one kind can never match the pattern of another.
const std::regex displayToken("^source_display_[0-9A-F]{32}$");
const std::regex windowToken("^source_window_[0-9A-F]{32}$");
const std::regex microphoneToken("^source_microphone_[0-9A-F]{32}$");

TEST_F(SourcesTest, DisplaysAreTheMonitorsUnderTokensThatLastWhileTheMonitorDoes) {
    const auto displays = sources("display");
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(displays.size(), 2u);
    for (const auto& display : displays) {
        EXPECT_EQ(keysOf(display), (std::vector<std::string>{"frameDip", "isPrimary", "name",
                                                             "scaleFactor", "sourceId", "type"}));
        EXPECT_TRUE(std::regex_match(text(display, "sourceId"), displayToken));
        EXPECT_EQ(text(display, "type"), "display");
        EXPECT_EQ(number(display, "scaleFactor"), 1);
    }
    EXPECT_EQ(text(displays[0], "name"), "wexi-left");
    EXPECT_EQ(displays[0].object()->at("frameDip"), rectangle(0, 0, 640, 720));
    EXPECT_TRUE(*displays[0].object()->at("isPrimary").boolean());
    EXPECT_EQ(text(displays[1], "name"), "wexi-right");
    EXPECT_EQ(displays[1].object()->at("frameDip"), rectangle(640, 0, 640, 720));
    EXPECT_FALSE(*displays[1].object()->at("isPrimary").boolean());

    // A monitor showing exactly what another shows is no source of its own.
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-clone 640/160x720/90+640+0 none"), 0);
    // The clone has the right monitor's exact frame. The list must still hold just two sources,
    // with the tokens they had before the clone appeared.
    const std::vector<std::string> tokens = field("display", "sourceId");
    EXPECT_EQ(tokens, (std::vector<std::string>{text(displays[0], "sourceId"),
                                                text(displays[1], "sourceId")}));
    // The clone has to go before wexi-right does; otherwise a monitor with the same frame would
    // remain after the removal below.
    ASSERT_EQ(server.run("xrandr --delmonitor wexi-clone"), 0);

    const std::string right = tokens[1];
    // Shows that the token can be recorded at all, so the refusal that follows can only come from
    // the missing monitor.
    ASSERT_TRUE(recordDisplay(right).ok);
    ASSERT_EQ(server.run("xrandr --delmonitor wexi-right"), 0);
    // No listing happens in between, so the start itself has to notice that the monitor has gone.
    const RecorderResult gone = recordDisplay(right);
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.error->code, Code::sourceNotFound);

    // Back again, it is a new source under a new token; the old one stays gone.
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-right 640/160x720/90+640+0 none"), 0);
    // Name and frame are the same as before and the token still differs, so a token cannot be
    // derived from those two alone.
    const std::string again = tokenNamed("display", "wexi-right");
    EXPECT_NE(again, right);
    const RecorderResult stillGone = recordDisplay(right);
    ASSERT_FALSE(stillGone.ok);
    EXPECT_EQ(stillGone.error->code, Code::sourceNotFound);
    // The left monitor was there all along, so its token has outlasted every change to the other
    // one.
    EXPECT_EQ(tokenNamed("display", "wexi-left"), tokens[0]);
}

TEST_F(SourcesTest, WindowsOfOtherApplicationsComeFrontMostFirstWithTheirDisplay) {
    testing::WindowHelper other{server.display()};
    testing::HostWindows host{server.display()};
    // Spans x 700 to 1000 and so lies on the right monitor, which starts at 640. The blanks and
    // the tab around the title must be gone in the listing.
    const std::uint32_t editor =
        other.create({700, 100, 300, 200}, 0x336699, "  Report.txt \t", true, false, "Editor");
    // Spans x 50 to 250, wholly on the left monitor. Made after the editor, it is expected in
    // front of it.
    other.create({50, 50, 200, 150}, 0x993366, "Terminal", true, false, "Terminal");
    other.create({100, 300, 80, 60}, 0x777777, "Menu", true, true);   // override-redirect
    other.create({300, 300, 80, 60}, 0x555555, "Never shown", false); // not mapped
    host.create({400, 400, 200, 100}, 0x00FF00);                      // the host's own
    // The host's window has to exist before the listing; its absence from the answer would prove
    // nothing otherwise.
    host.sync();

    const std::string left = tokenNamed("display", "wexi-left");
    const std::string right = tokenNamed("display", "wexi-right");
    const auto windows = sources("window");
    // Five windows were made and two remain: the menu, the one never shown and the host's own are
    // left out.
    ASSERT_EQ(windows.size(), 2u);
    for (const auto& window : windows) {
        EXPECT_EQ(keysOf(window),
                  (std::vector<std::string>{"bundleId", "displaySourceId", "frameDip", "name",
                                            "ownerName", "ownerProcessId", "scaleFactor",
                                            "sourceId", "type", "zOrder"}));
        EXPECT_TRUE(std::regex_match(text(window, "sourceId"), windowToken));
        // The owner is the helper process and not this test, which is what sets these windows
        // apart from the host's.
        EXPECT_EQ(number(window, "ownerProcessId"), other.pid());
        EXPECT_FALSE(text(window, "ownerName").empty());
        EXPECT_EQ(number(window, "scaleFactor"), 1);
    }
    // Without a window manager the window made last is in front.
    EXPECT_EQ(text(windows[0], "name"), "Terminal");
    EXPECT_EQ(text(windows[0], "bundleId"), "Terminal");
    EXPECT_EQ(text(windows[0], "displaySourceId"), left);
    EXPECT_EQ(text(windows[1], "name"), "Report.txt");
    EXPECT_EQ(text(windows[1], "bundleId"), "Editor");
    EXPECT_EQ(text(windows[1], "displaySourceId"), right);
    EXPECT_EQ(windows[1].object()->at("frameDip"), rectangle(700, 100, 300, 200));
    // A smaller zOrder is nearer the front, in agreement with the order of the list.
    EXPECT_LT(number(windows[0], "zOrder"), number(windows[1], "zOrder"));

    // Closed, a window is gone; the other keeps its token.
    other.command("destroy " + std::to_string(editor));
    const auto after = sources("window");
    ASSERT_EQ(after.size(), 1u);
    // Terminal has moved from one of two windows to the only one, and its token must not change
    // with that.
    EXPECT_EQ(text(after[0], "sourceId"), text(windows[0], "sourceId"));
    // A window's token names no display.
    const RecorderResult notADisplay = recordDisplay(text(after[0], "sourceId"));
    // The token is valid and its window is still open, so the refusal comes from using it as a
    // display.
    ASSERT_FALSE(notADisplay.ok);
    EXPECT_EQ(notADisplay.error->code, Code::sourceNotFound);
}

TEST_F(SourcesTest, MicrophonesAreTheSoundServersInputsAndResolveStrictly) {
    const auto microphones = sources("microphone");
    // The sound server has three inputs by now, counting the monitor of wexi_out; just the two
    // microphones may appear.
    ASSERT_EQ(microphones.size(), 2u);
    for (const auto& microphone : microphones) {
        EXPECT_EQ(keysOf(microphone),
                  (std::vector<std::string>{"isDefault", "name", "sourceId", "type"}));
        EXPECT_TRUE(std::regex_match(text(microphone, "sourceId"), microphoneToken));
    }
    // By name ignoring case; the output's monitor is no microphone.
    EXPECT_EQ(text(microphones[0], "name"), "alpha");
    EXPECT_FALSE(*microphones[0].object()->at("isDefault").boolean());
    EXPECT_EQ(text(microphones[1], "name"), "Beta");
    EXPECT_TRUE(*microphones[1].object()->at("isDefault").boolean());

    // Displays are listed between two microphone listings, and again afterwards: listing one kind
    // must not renew the tokens of the other.
    const auto displays = field("display", "sourceId");
    EXPECT_EQ(field("microphone", "sourceId"),
              (std::vector<std::string>{text(microphones[0], "sourceId"),
                                        text(microphones[1], "sourceId")}));
    EXPECT_EQ(field("display", "sourceId"), displays);

    EXPECT_TRUE(previewMicrophone(text(microphones[0], "sourceId")).ok);
    // Three ways to be wrong: a real token of another kind, the sound server's own name for an
    // existing microphone, and a well-formed token that no listing gave out. None may fall back to
    // another device.
    for (const std::string& token : {displays[0], std::string("wexi_mic_alpha"),
                                     "source_microphone_" + std::string(32, 'A')}) {
        const RecorderResult refused = previewMicrophone(token);
        ASSERT_FALSE(refused.ok) << token;
        EXPECT_EQ(refused.error->code, Code::deviceNotFound) << token;
    }

    // Unplugged, a microphone's token names nothing.
    pulse_test::pactl(sound.name(), "unload-module module-null-source");
    // Unloading by module name removes every instance, so both microphones are gone. The token is
    // tried before any new listing, so the preview itself must find out.
    const RecorderResult unplugged = previewMicrophone(text(microphones[1], "sourceId"));
    ASSERT_FALSE(unplugged.ok);
    EXPECT_EQ(unplugged.error->code, Code::deviceNotFound);
    // Having no microphone is a successful answer with an empty list, unlike the failure when the
    // sound server cannot be reached.
    EXPECT_TRUE(sources("microphone").empty());
}

TEST_F(SourcesTest, AListingThatFailsAnswersInternalErrorAndKeepsEveryToken) {
    // Taken while both servers run, as the tokens that have to survive the failures below.
    const auto microphones = field("microphone", "sourceId");
    const auto displays = field("display", "sourceId");
    ASSERT_EQ(microphones.size(), 2u);

    sound.kill();
    const RecorderResult noSound = list("microphone");
    ASSERT_FALSE(noSound.ok);
    EXPECT_EQ(noSound.error->code, Code::internalError);
    // The code alone would not say what went wrong, so the error must carry a text as well.
    EXPECT_FALSE(noSound.error->diagnostic.value_or("").empty());
    // Displays do not wait for the sound server.
    EXPECT_EQ(field("display", "sourceId"), displays);

    sound.restart();
    pulse_test::pactl(sound.name(), "set-default-source wexi_mic_beta");
    // The same tokens as before the crash: the listing that failed did not count as the
    // microphones having gone. A monitor that was really removed gets a new token, as the display
    // test shows.
    EXPECT_EQ(field("microphone", "sourceId"), microphones);

    server.kill();
    // Both kinds depend on the X server, which stays down for the rest of this test.
    for (const char* kind : {"display", "window"}) {
        const RecorderResult noScreen = list(kind);
        ASSERT_FALSE(noScreen.ok) << kind;
        EXPECT_EQ(noScreen.error->code, Code::internalError) << kind;
    }
    // Microphones do not need the X server, just as displays did not need the sound server.
    EXPECT_EQ(field("microphone", "sourceId"), microphones);
    // The recorder itself has survived the loss of its screen and still answers commands.
    EXPECT_TRUE(ask("session.snapshot").ok);
}

// A desktop's X server that crashed and came back: the connections the recorder kept from
// before show it only when used, and not one command may fail for that.
TEST_F(SourcesTest, AnXServerThatRestartedIsReachedAgainAtTheNextCommand) {
    // The listing and the recording make the recorder use the X server in both ways before the
    // restart, so that it can hold connections which the restart then breaks.
    sources("window");
    ASSERT_TRUE(recordDisplay(tokenNamed("display", "wexi-left")).ok);

    server.restart();
    // Each kind gets one try and no retry: the first command after the restart has to succeed.
    for (const char* kind : {"display", "window"}) {
        const RecorderResult listed = list(kind);
        EXPECT_TRUE(listed.ok) << kind << ": "
                               << (listed.error ? listed.error->diagnostic.value_or("") : "");
    }
    const auto displays = sources("display");
    // The split into two monitors belonged to the old server, so the new one shows its single
    // whole screen. The token is taken from this new listing.
    ASSERT_EQ(displays.size(), 1u);
    const RecorderResult recorded = recordDisplay(text(displays[0], "sourceId"));
    EXPECT_TRUE(recorded.ok) << (recorded.error ? recorded.error->diagnostic.value_or("") : "");
}

} // namespace
} // namespace wexi::end_to_end

/*
 * Checks the rules by which the catalogue lists displays, windows, microphones and cameras and
 * turns the tokens it issued back into native ids. The fixture shares a fake loader with the
 * catalogue, so a test changes the loader's lists or makes it fail and then lists or resolves
 * again. Listing and resolving both reload sources and can retire tokens, so the order of calls
 * within a test matters. The helpers that read names or tokens go through a real listing and have
 * the same effect.
 */
#include "CatalogFakes.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalog.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::display;
using testing::microphone;
using testing::window;
using testing_support::FakeSourceLoader;

constexpr std::int32_t hostProcessId = 42;

class CaptureSourceCatalogTests : public ::testing::Test {
protected:
    // Two displays side by side, the second starting at x = 1920 where the first ends, and two
    // microphones of which the built-in one is the default. Tests that need windows add them.
    CaptureSourceCatalogTests() {
        loader->displayList = {display(1, "Built-in", {0, 0, 1920, 1080}, true),
                               display(2, "Studio", {1920, 0, 2560, 1440})};
        loader->microphoneList = {microphone("mic-usb", "USB Microphone"),
                                  microphone("mic-built-in", "Built-in Microphone", true)};
    }

    // Numbered tokens of the real form, so that tests can tell which one is new.
    CaptureSourceCatalog::TokenGenerator numbered() {
        // Writes a counter as 32 decimal digits, so the first display token is source_display_
        // followed by 31 zeros and a 1. The buffer has one more place for the terminating zero.
        return [this](RecorderSourceType kind) {
            char digits[33];
            std::snprintf(digits, sizeof digits, "%032d", ++issued);
            return "source_" + std::string(rawValue(kind)) + "_" + digits;
        };
    }

    // Each call makes the catalogue load again. The kind named in the answer is checked on the
    // way, so callers need to look at the sources alone.
    JSONValue::Array listed(RecorderSourceType kind) {
        const JSONValue value = catalog.list(kind);
        EXPECT_EQ(*value.object()->at("sourceType").string(), rawValue(kind));
        return *value.object()->at("sources").array();
    }

    // Works for keys with text values. A missing key throws, and a key such as zOrder, which holds
    // a number, has to be read from the sources directly.
    std::vector<std::string> field(RecorderSourceType kind, const char* key) {
        std::vector<std::string> values;
        for (const auto& source : listed(kind)) {
            values.push_back(*source.object()->at(key).string());
        }
        return values;
    }

    std::string tokenNamed(RecorderSourceType kind, const std::string& name) {
        for (const auto& source : listed(kind)) {
            if (*source.object()->at("name").string() == name) {
                return *source.object()->at("sourceId").string();
            }
        }
        // Reports the failure and goes on with an empty token, so the test does not stop here but
        // shows what follows from the missing source.
        ADD_FAILURE() << "no source named " << name;
        return {};
    }

    RecordingConfig displayConfig(std::string token, bool includeMicrophone = false,
                                  std::optional<std::string> microphoneToken = std::nullopt) {
        RecordingConfig config{.target = CaptureTarget::Display{std::move(token)}};
        config.includeMicrophone = includeMicrophone;
        config.microphoneDeviceId = std::move(microphoneToken);
        return config;
    }

    // Members are initialised in the order they are declared. The loader must come before the
    // catalogue, whose initialiser uses it.
    std::shared_ptr<FakeSourceLoader> loader = std::make_shared<FakeSourceLoader>();
    int issued = 0;
    CaptureSourceCatalog catalog{hostProcessId, loader, numbered()};
};

// The lengths add up from the parts: 7 for source_, the length of the kind, 1 for the underscore
// and 32 digits. That gives 47 for display, 46 for window and 50 for microphone.
TEST(CaptureSourceCatalogTokens, TokensAreTheKindAndThirtyTwoUpperCaseHexDigits) {
    const struct {
        RecorderSourceType kind;
        std::size_t length;
    } cases[] = {{RecorderSourceType::display, 47},
                 {RecorderSourceType::window, 46},
                 {RecorderSourceType::microphone, 50}};
    for (const auto& test : cases) {
        const std::string token = CaptureSourceCatalog::defaultToken(test.kind);
        EXPECT_TRUE(std::regex_match(
            token, std::regex("^source_" + std::string(rawValue(test.kind)) + "_[0-9A-F]{32}$")))
            << token;
        EXPECT_EQ(token.size(), test.length);
        // A second call for the same kind must give another token.
        EXPECT_NE(token, CaptureSourceCatalog::defaultToken(test.kind));
    }
}

// By bytes, capitals come before small letters and Gamma would precede beta; ignoring case puts
// beta in the middle.
TEST_F(CaptureSourceCatalogTests, DisplaysCarryExactlyTheirKeysSortedByNameIgnoringCase) {
    loader->displayList = {display(7, "beta", {0, 0, 1920, 1080}, true),
                           display(8, "Alpha", {1920, 0, 1280, 720}),
                           display(9, "Gamma", {-1280, 0, 1280, 1024})};
    const auto sources = listed(RecorderSourceType::display);
    ASSERT_EQ(sources.size(), 3u);
    JSONValue::Object frame;
    frame["x"] = 1920;
    frame["y"] = 0;
    frame["width"] = 1280;
    frame["height"] = 720;
    // The whole object is compared, so a key that is missing, added or renamed fails the test. The
    // token is copied from the answer because it is generated.
    JSONValue::Object expected;
    expected["type"] = "display";
    expected["sourceId"] = *sources[0].object()->at("sourceId").string();
    expected["name"] = "Alpha";
    expected["frameDip"] = std::move(frame);
    expected["scaleFactor"] = 1;
    expected["isPrimary"] = false;
    EXPECT_EQ(sources[0], JSONValue(std::move(expected)));
    EXPECT_EQ(field(RecorderSourceType::display, "name"),
              (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
    EXPECT_TRUE(*sources[1].object()->at("isPrimary").boolean());
}

TEST_F(CaptureSourceCatalogTests, NamesFollowTheLocalesOrderNotTheBytes) {
    // By bytes "abd" comes before "\xC3\xA1" "bc"; a person reads the accent as a mark on a.
    loader->microphoneList = {microphone("1", "abd"),
                              microphone("2", "\xC3\xA1"
                                              "bc"),
                              microphone("3", "ABC"), microphone("4", "Zed")};
    EXPECT_EQ(field(RecorderSourceType::microphone, "name"),
              (std::vector<std::string>{"ABC",
                                        "\xC3\xA1"
                                        "bc",
                                        "abd", "Zed"}));
}

TEST_F(CaptureSourceCatalogTests, DisplaysSharingANameAreNumberedAndUnnamedOnesNamedById) {
    loader->displayList = {display(3, "DELL U2720Q", {0, 0, 1920, 1080}, true),
                           display(4, "", {1920, 0, 1920, 1080}),
                           display(5, "DELL U2720Q", {3840, 0, 1920, 1080}),
                           display(6, "DELL U2720Q", {0, 0, 1920, 1080})};
    // The third DELL shows what the first does: a mirror is no source of its own, and does not
    // count among the names either.
    loader->displayList[3].mirrorsAnotherDisplay = true;
    // After the mirror is left out, two displays share the name and get the numbers 1 and 2. The
    // unnamed display takes its own id, 4.
    EXPECT_EQ(field(RecorderSourceType::display, "name"),
              (std::vector<std::string>{"DELL U2720Q 1", "DELL U2720Q 2", "Display 4"}));
}

// Starts from a window that would be listed and changes one property at a time, so each missing
// name points to one rule.
TEST_F(CaptureSourceCatalogTests, OnlyOtherApplicationsOrdinaryVisibleWindowsAreListed) {
    std::vector<CatalogWindow> windows;
    const auto add = [&](std::string title, auto change) {
        // Ids count up from 100, so that no window disappears merely for having the same identity
        // as another.
        CatalogWindow listed = window(static_cast<std::uint32_t>(100 + windows.size()), title);
        change(listed);
        windows.push_back(listed);
    };
    add("kept", [](CatalogWindow&) {});
    add("host", [](CatalogWindow& w) { w.ownerProcessId = hostProcessId; });
    add("no process", [](CatalogWindow& w) { w.ownerProcessId = 0; });
    add("negative process", [](CatalogWindow& w) { w.ownerProcessId = -1; });
    add("menu", [](CatalogWindow& w) { w.layer = 101; });
    add("desktop", [](CatalogWindow& w) { w.layer = -1000; });
    add("minimised", [](CatalogWindow& w) { w.isOnScreen = false; });
    add("zero width", [](CatalogWindow& w) { w.frame.width = 0; });
    add("zero height", [](CatalogWindow& w) { w.frame.height = 0; });
    add("no application name", [](CatalogWindow& w) { w.ownerName.clear(); });
    add("no bundle", [](CatalogWindow& w) { w.bundleIdentifier.clear(); });
    add("off every display", [](CatalogWindow& w) { w.frame = {-5000, -5000, 100, 100}; });
    // It covers x from -100 to 0, and the display begins at 0. A shared edge has no area, so this
    // does not count as being on the display, whereas the next window overlaps it by 50 by 50.
    add("touching a display's edge", [](CatalogWindow& w) { w.frame = {-100, 0, 100, 100}; });
    add("also kept", [](CatalogWindow& w) { w.frame = {-50, -50, 100, 100}; });
    loader->windowList = windows;
    EXPECT_EQ(field(RecorderSourceType::window, "name"),
              (std::vector<std::string>{"kept", "also kept"}));
}

TEST_F(CaptureSourceCatalogTests, AWindowIsListedWithExactlyItsKeysAndItsDisplaysToken) {
    CatalogWindow report = window(77, "Report.txt", 500, {2000, 50, 800, 600});
    report.ownerName = "gedit";
    report.bundleIdentifier = "Gedit";
    loader->windowList = {report};
    // The window begins at x = 2000, inside the second display, which runs from 1920 to 4480. Its
    // token is taken first and must still be the same when the windows are listed.
    const std::string studio = tokenNamed(RecorderSourceType::display, "Studio");
    const auto sources = listed(RecorderSourceType::window);
    ASSERT_EQ(sources.size(), 1u);
    JSONValue::Object frame;
    frame["x"] = 2000;
    frame["y"] = 50;
    frame["width"] = 800;
    frame["height"] = 600;
    JSONValue::Object expected;
    expected["type"] = "window";
    expected["sourceId"] = *sources[0].object()->at("sourceId").string();
    expected["name"] = "Report.txt";
    expected["ownerName"] = "gedit";
    expected["ownerProcessId"] = 500;
    expected["bundleId"] = "Gedit";
    expected["displaySourceId"] = studio;
    expected["frameDip"] = std::move(frame);
    expected["scaleFactor"] = 1;
    expected["zOrder"] = 0;
    EXPECT_EQ(sources[0], JSONValue(std::move(expected)));
    // Turning each digit into 0 removes the counter and leaves the token's form to compare: the
    // kind and 32 digits.
    EXPECT_EQ(
        std::regex_replace(*sources[0].object()->at("sourceId").string(), std::regex("[0-9]"), "0"),
        "source_window_" + std::string(32, '0'));
}

// White space goes from both ends but stays inside the title, as the two spaces in the second row
// show. A title that is absent or has nothing left after trimming is replaced by the application's
// name.
TEST_F(CaptureSourceCatalogTests, WindowTitlesAreTrimmedAndFallBackToTheApplicationsName) {
    const struct {
        std::optional<std::string> title;
        std::string name;
    } cases[] = {
        {"  Notes \n", "Notes"},
        {"\t Two  words\r\n", "Two  words"},
        // No-break and ideographic spaces and a line separator are white space too.
        {"\xC2\xA0"
         "Draft\xE3\x80\x80\xE2\x80\xA8",
         "Draft"},
        {std::nullopt, "editor"},
        {"", "editor"},
        {" \n\t ", "editor"},
    };
    for (const auto& test : cases) {
        CatalogWindow listed = window(1, "");
        listed.title = test.title;
        loader->windowList = {listed};
        EXPECT_EQ(field(RecorderSourceType::window, "name"), std::vector<std::string>{test.name})
            << test.name;
    }
}

// The first window spans x from 900 to 1200, with 100 points on the left display and 200 on the
// right. The second spans 800 to 1200, 200 on each side.
TEST_F(CaptureSourceCatalogTests, AWindowBelongsToTheDisplayItOverlapsMost) {
    loader->displayList = {display(1, "Left", {0, 0, 1000, 1000}),
                           display(2, "Right", {1000, 0, 1000, 1000})};
    // Mostly right; exactly half and half (the first listed wins).
    loader->windowList = {window(1, "mostly right", 500, {900, 0, 300, 100}),
                          window(2, "split", 500, {800, 0, 400, 100})};
    const std::string left = tokenNamed(RecorderSourceType::display, "Left");
    const std::string right = tokenNamed(RecorderSourceType::display, "Right");
    EXPECT_EQ(field(RecorderSourceType::window, "displaySourceId"),
              (std::vector<std::string>{right, left}));
}

TEST_F(CaptureSourceCatalogTests, WindowsComeFrontMostFirstAndEqualIdentitiesOnce) {
    loader->windowList = {window(3, "front"), window(1, "middle"), window(2, "back")};
    std::vector<double> zOrders;
    for (const auto& source : listed(RecorderSourceType::window)) {
        zOrders.push_back(*source.object()->at("zOrder").number());
    }
    // The loader's order decides, front to back. Neither the ids 3, 1, 2 nor the names are sorted,
    // unlike the listing of displays and microphones.
    EXPECT_EQ(zOrders, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(field(RecorderSourceType::window, "name"),
              (std::vector<std::string>{"front", "middle", "back"}));

    // The same window, process and application listed twice is one source: the later one.
    loader->windowList = {window(3, "front"), window(1, "middle"), window(3, "front again")};
    EXPECT_EQ(field(RecorderSourceType::window, "name"),
              (std::vector<std::string>{"middle", "front again"}));
    // The same window id of another process is another source.
    loader->windowList = {window(3, "one", 500), window(3, "other", 501)};
    EXPECT_EQ(field(RecorderSourceType::window, "name"),
              (std::vector<std::string>{"one", "other"}));
}

// A token stands for one continuous presence of a source. Once a reload finds the source gone, the
// token stays invalid even if the same native id returns.
TEST_F(CaptureSourceCatalogTests, TokensStayWhileTheirSourceStaysAndAreNeverReused) {
    loader->windowList = {window(1, "one"), window(2, "two")};
    const auto first = field(RecorderSourceType::window, "sourceId");
    EXPECT_EQ(field(RecorderSourceType::window, "sourceId"), first);

    // Closed, then a window with the same id again: a new source with a new token.
    loader->windowList = {window(2, "two")};
    EXPECT_EQ(field(RecorderSourceType::window, "sourceId"), std::vector<std::string>{first[1]});
    loader->windowList = {window(1, "one"), window(2, "two")};
    const auto again = field(RecorderSourceType::window, "sourceId");
    EXPECT_NE(again[0], first[0]);
    EXPECT_EQ(again[1], first[1]);

    const std::string studio = tokenNamed(RecorderSourceType::display, "Studio");
    loader->displayList.pop_back();
    // Nothing is listed while the display is away, so this resolve has to reload the displays by
    // itself. It also retires the token, which is why the display gets a new one when it comes
    // back.
    EXPECT_THROW(catalog.resolve(displayConfig(studio)), CaptureSourceCatalogError);
    loader->displayList.push_back(display(2, "Studio", {1920, 0, 2560, 1440}));
    EXPECT_NE(tokenNamed(RecorderSourceType::display, "Studio"), studio);
    EXPECT_THROW(catalog.resolve(displayConfig(studio)), CaptureSourceCatalogError);
}

TEST_F(CaptureSourceCatalogTests, MicrophoneListingLeavesScreenTokensAndScreenListingRefreshesAll) {
    const auto displays = field(RecorderSourceType::display, "sourceId");
    const std::string usb = tokenNamed(RecorderSourceType::microphone, "USB Microphone");
    const int screenCalls = loader->screenCalls;
    // The displays are gone while the microphones are listed. If that listing touched the screen,
    // their tokens would be retired and the comparison below would fail.
    loader->displayList.clear();
    field(RecorderSourceType::microphone, "sourceId");
    EXPECT_EQ(loader->screenCalls, screenCalls);
    loader->displayList = {display(1, "Built-in", {0, 0, 1920, 1080}, true),
                           display(2, "Studio", {1920, 0, 2560, 1440})};
    EXPECT_EQ(field(RecorderSourceType::display, "sourceId"), displays);

    // Missing at a display listing's refresh: the microphone's token is gone for good.
    const auto microphones = loader->microphoneList;
    loader->microphoneList.clear();
    field(RecorderSourceType::display, "sourceId");
    loader->microphoneList = microphones;
    EXPECT_NE(tokenNamed(RecorderSourceType::microphone, "USB Microphone"), usb);
}

// An empty answer retires tokens, a failed one must not. The lists are therefore emptied before
// each failure, so that a catalogue applying a part of a failed load would lose tokens and be
// caught by the final comparison.
TEST_F(CaptureSourceCatalogTests, AFailedListingFailsAndLeavesEveryTokenAsItWas) {
    loader->windowList = {window(1, "one")};
    const auto displays = field(RecorderSourceType::display, "sourceId");
    const auto windows = field(RecorderSourceType::window, "sourceId");
    const auto microphones = field(RecorderSourceType::microphone, "sourceId");
    const auto unchanged = [&] {
        EXPECT_EQ(field(RecorderSourceType::display, "sourceId"), displays);
        EXPECT_EQ(field(RecorderSourceType::window, "sourceId"), windows);
        EXPECT_EQ(field(RecorderSourceType::microphone, "sourceId"), microphones);
    };
    const auto empty = [&] {
        // Copies all three lists before they are cleared, so they can be put back in one step.
        const auto saved =
            std::make_tuple(loader->displayList, loader->windowList, loader->microphoneList);
        loader->displayList.clear();
        loader->windowList.clear();
        loader->microphoneList.clear();
        return saved;
    };

    auto saved = empty();
    loader->screenFails = true;
    EXPECT_THROW(catalog.list(RecorderSourceType::display), std::runtime_error);
    EXPECT_THROW(catalog.list(RecorderSourceType::window), std::runtime_error);
    EXPECT_THROW(catalog.resolve(displayConfig(displays[0])), std::runtime_error);
    loader->screenFails = false;
    // The displays now load, as an empty list, and just the windows fail. The displays' tokens
    // must survive that too, so nothing may be applied until the whole load has succeeded.
    loader->windowsFail = true;
    EXPECT_THROW(catalog.list(RecorderSourceType::window), std::runtime_error);
    loader->windowsFail = false;
    loader->microphonesFail = true;
    EXPECT_THROW(catalog.list(RecorderSourceType::microphone), std::runtime_error);
    EXPECT_THROW(catalog.resolveMicrophone(microphones[0]), std::runtime_error);
    // The sources must be back before the tokens are compared, because the comparison itself lists
    // them, and an empty list would then retire them rightly.
    std::tie(loader->displayList, loader->windowList, loader->microphoneList) = saved;
    loader->microphonesFail = false;
    unchanged();

    // Displays and windows do not wait for the audio system, which keeps its tokens meanwhile.
    loader->microphonesFail = true;
    EXPECT_EQ(field(RecorderSourceType::display, "sourceId"), displays);
    loader->microphonesFail = false;
    unchanged();
}

TEST_F(CaptureSourceCatalogTests, DisplayAndRegionTokensResolveToTheNativeDisplay) {
    const std::string studio = tokenNamed(RecorderSourceType::display, "Studio");
    RecordingConfig config = displayConfig(studio);
    config.maxVideoHeight = 720;
    config.includeSystemAudio = true;
    // A copy in which just the target is replaced. Comparing the whole configuration shows that
    // the other settings pass through unchanged.
    RecordingConfig expected = config;
    expected.target = CaptureTarget::Display{"native-display-2"};
    EXPECT_EQ(catalog.resolve(config), expected);

    // Values that show any rounding or conversion on the way: 0.1 + 0.2 is not exactly 0.3, and a
    // negative zero equals a positive one in an ordinary comparison. That is why the bytes are
    // compared below.
    const RectangleDip region{0.1 + 0.2, -0.0, 1e-300, 1919.999999999};
    config.target = CaptureTarget::Region{studio, region};
    const RecordingConfig resolved = catalog.resolve(config);
    ASSERT_NE(resolved.target.region(), nullptr);
    EXPECT_EQ(resolved.target.region()->displaySourceId, "native-display-2");
    EXPECT_EQ(std::memcmp(&resolved.target.region()->regionDip, &region, sizeof region), 0);
    EXPECT_EQ(resolved.maxVideoHeight, 720);
    EXPECT_TRUE(resolved.includeSystemAudio);

    // The largest 32-bit unsigned id. Written as a signed number it would appear as -1.
    loader->displayList = {display(4294967295u, "Last", {0, 0, 100, 100})};
    EXPECT_EQ(catalog.resolve(displayConfig(tokenNamed(RecorderSourceType::display, "Last")))
                  .target.display()
                  ->sourceId,
              "native-display-4294967295");
}

TEST_F(CaptureSourceCatalogTests, TokensOfOtherKindsAndUnknownTokensAreNotFound) {
    loader->windowList = {window(1, "one")};
    const std::string windowToken = field(RecorderSourceType::window, "sourceId").at(0);
    const std::string microphoneToken =
        tokenNamed(RecorderSourceType::microphone, "USB Microphone");
    const std::string displayToken = tokenNamed(RecorderSourceType::display, "Studio");
    // Covers tokens of other kinds, a well-formed token that was never issued and a native
    // identifier. The last shows that callers cannot bypass the tokens by naming the display
    // directly.
    for (const std::string& token :
         {windowToken, microphoneToken, std::string("source_display_") + std::string(32, 'F'),
          std::string("native-display-1"), std::string()}) {
        EXPECT_THROW(catalog.resolve(displayConfig(token)), CaptureSourceCatalogError) << token;
        EXPECT_THROW(catalog.resolve(displayConfig(token).retargeted(
                         CaptureTarget::Region{token, {0, 0, 10, 10}}, std::nullopt)),
                     CaptureSourceCatalogError)
            << token;
    }
    for (const std::string& token : {displayToken, windowToken, std::string("mic-usb")}) {
        EXPECT_THROW(catalog.resolveMicrophone(token), CaptureSourceCatalogError) << token;
    }
    EXPECT_EQ(catalog.resolveMicrophone(microphoneToken), "mic-usb");
    // Resolving reloads the microphones, so a token that worked one line earlier is refused once
    // its device is gone.
    loader->microphoneList.erase(loader->microphoneList.begin());
    EXPECT_THROW(catalog.resolveMicrophone(microphoneToken), CaptureSourceCatalogError);
}

// A recording is more lenient than resolveMicrophone: a token that is unknown, of another kind or
// really a device id leads to the default microphone instead of an error. With the microphone
// switched off, even a valid token gives none.
TEST_F(CaptureSourceCatalogTests, TheRecordingsMicrophoneFollowsTheSwitchTheTokenAndTheDefault) {
    const std::string display = tokenNamed(RecorderSourceType::display, "Built-in");
    const std::string usb = tokenNamed(RecorderSourceType::microphone, "USB Microphone");
    const auto microphoneOf = [&](bool enabled, std::optional<std::string> token) {
        return catalog.resolve(displayConfig(display, enabled, std::move(token)))
            .microphoneDeviceId;
    };
    EXPECT_EQ(microphoneOf(false, usb), std::nullopt);
    EXPECT_EQ(microphoneOf(false, std::nullopt), std::nullopt);
    EXPECT_EQ(microphoneOf(true, usb), "mic-usb");
    EXPECT_EQ(microphoneOf(true, std::nullopt), "mic-built-in");
    EXPECT_EQ(microphoneOf(true, "source_microphone_" + std::string(32, 'A')), "mic-built-in");
    EXPECT_EQ(microphoneOf(true, display), "mic-built-in");
    EXPECT_EQ(microphoneOf(true, "mic-usb"), "mic-built-in");

    // No default among them: the first by name in code-point order (capitals first).
    loader->microphoneList = {microphone("lower", "alpha"), microphone("upper", "Beta"),
                              microphone("other", "beta")};
    // Code-point order puts Beta before alpha, since capital letters have lower codes. The
    // listing's own order would put alpha first, so the choice cannot be taken from the listed
    // order.
    EXPECT_EQ(microphoneOf(true, std::nullopt), "upper");
    loader->microphoneList.clear();
    EXPECT_EQ(microphoneOf(true, std::nullopt), std::nullopt);
}

// The camera target is handed on as it is and the screen is not loaded for it. The microphone is
// still resolved as for a screen recording.
TEST_F(CaptureSourceCatalogTests, ACameraTargetPassesWithItsMicrophoneResolved) {
    const std::string usb = tokenNamed(RecorderSourceType::microphone, "USB Microphone");
    RecordingConfig config{.target =
                               CaptureTarget::Camera{"camera:0123456789abcdef", "fmt-0-1x1-420v"}};
    config.includeMicrophone = true;
    config.microphoneDeviceId = usb;
    const int screenCalls = loader->screenCalls;
    const RecordingConfig resolved = catalog.resolve(config);
    EXPECT_EQ(resolved.target, config.target);
    EXPECT_EQ(resolved.microphoneDeviceId, "mic-usb");
    EXPECT_EQ(loader->screenCalls, screenCalls);

    // With the audio system away the recording goes on from the microphones last listed.
    loader->microphonesFail = true;
    // Here the last known list is used, so the recording can start. Asking resolveMicrophone
    // directly in the same state throws, as the failure test shows.
    EXPECT_EQ(catalog.resolve(config).microphoneDeviceId, "mic-usb");
}

TEST_F(CaptureSourceCatalogTests, CamerasComeFromTheCameraCatalogueUnchanged) {
    auto backend = std::make_shared<SyntheticCameraBackend>(
        std::vector<CameraBackendDevice>{SyntheticCameraBackend::standardDevice(),
                                         {"second", "Second", {}}},
        "second");
    const auto cameras = std::make_shared<CameraDeviceCatalog>(backend);
    // A second catalogue on the same loader and token counter. The fixture's own one was built
    // without cameras and serves for the last checks.
    CaptureSourceCatalog withCameras(hostProcessId, loader, numbered(), cameras);

    const int screenCalls = loader->screenCalls;
    const int microphoneCalls = loader->microphoneCalls;
    EXPECT_EQ(withCameras.list(RecorderSourceType::camera), cameras->listValue());
    EXPECT_EQ(loader->screenCalls, screenCalls);
    EXPECT_EQ(loader->microphoneCalls, microphoneCalls);

    // A camera's token is computed from the device's unique id and not issued by the token
    // generator. The raw id is still refused as a token.
    const std::string second = CameraFormatIdentity::sourceId("second");
    EXPECT_EQ(withCameras.resolveCamera(second), "second");
    EXPECT_THROW(withCameras.resolveCamera("second"), CaptureSourceCatalogError);
    // The token could still be computed after this, so finding the camera must depend on the
    // devices present now.
    backend->unplug("second");
    EXPECT_THROW(withCameras.resolveCamera(second), CaptureSourceCatalogError);

    // A catalogue without cameras lists none and finds none.
    const JSONValue none = catalog.list(RecorderSourceType::camera);
    EXPECT_EQ(*none.object()->at("sourceType").string(), "camera");
    EXPECT_TRUE(none.object()->at("sources").array()->empty());
    EXPECT_THROW(catalog.resolveCamera(CameraFormatIdentity::sourceId(
                     SyntheticCameraBackend::standardDevice().uniqueID)),
                 CaptureSourceCatalogError);
}

} // namespace
} // namespace wexi

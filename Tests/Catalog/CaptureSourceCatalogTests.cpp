/*
 * Drives CaptureSourceCatalog over a scripted FakeSourceLoader, checking which displays, windows
 * and microphones it lists and how the tokens it hands out turn back into native identifiers. The
 * fixture shares the loader with the catalog, so a test can change what the platform reports
 * between two calls. A valid token comes from a listing, so tests list first and resolve
 * afterwards. Unknown, wrong-kind and departed display tokens are expected to throw, while a
 * recording's microphone falls back to another one.
 */
#include "RecorderMacCore/Catalog/CaptureSourceCatalog.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "Support/FakeSourceLoader.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

constexpr std::int32_t hostPid = 500;

using testing_support::FakeSourceLoader;

// Two displays, the second to the right of the first, and two microphones, the second the default.
std::shared_ptr<FakeSourceLoader> twoDisplaysAndTwoMicrophones() {
    auto loader = std::make_shared<FakeSourceLoader>();
    // Studio spans x 0 to 1920 and side x 1920 to 3200, so a frame can straddle the edge. Studio
    // comes first here, which makes the catalog's own sorting visible.
    loader->displayList = {
        {7, "Studio", {0, 0, 1920, 1080}, 1, true},
        {9, "side", {1920, 0, 1280, 1024}, 1, false},
    };
    loader->microphoneList = {
        {"usb", "USB Mic", false},
        {"builtin", "Built-in", true},
    };
    return loader;
}

CatalogWindow window(std::uint32_t id, std::int32_t pid, std::optional<std::string> title,
                     CatalogRect frame, int layer = 0, bool onScreen = true) {
    return CatalogWindow{id,
                         pid,
                         "app" + std::to_string(pid),
                         "App" + std::to_string(pid),
                         std::move(title),
                         frame,
                         onScreen,
                         layer};
}

class CatalogTest : public ::testing::Test {
protected:
    // Declared before the catalog because the catalog's initializer reads it. Keeping this pointer
    // lets a test edit the lists after the catalog is built.
    std::shared_ptr<FakeSourceLoader> loader = twoDisplaysAndTwoMicrophones();
    CaptureSourceCatalog catalog{hostPid, loader};

    JSONValue::Array sources(RecorderSourceType type) {
        return *catalog.list(type).object()->at("sources").array();
    }
    static std::string field(const JSONValue& source, const char* key) {
        return *source.object()->at(key).string();
    }
    // Runs a fresh listing on every call, so comparing two results shows whether a token survived.
    // A missing name records a failure and yields an empty token, and the test carries on.
    std::string tokenNamed(RecorderSourceType type, const std::string& name) {
        for (const auto& source : sources(type))
            if (field(source, "name") == name)
                return field(source, "sourceId");
        ADD_FAILURE() << name;
        return {};
    }
    RecordingConfig display(const std::string& token, bool microphone = false,
                            std::optional<std::string> microphoneToken = {}) {
        RecordingConfig config{.target = CaptureTarget::Display{token}};
        config.includeMicrophone = microphone;
        config.microphoneDeviceId = std::move(microphoneToken);
        return config;
    }
};

TEST_F(CatalogTest, DisplaysResolveToTheirNativeIdentifierWhileTheyStay) {
    const auto listed = sources(RecorderSourceType::display);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(field(listed[0], "name"), "side"); // case-insensitive name order
    const std::string token = tokenNamed(RecorderSourceType::display, "Studio");
    // The prefix source_display_ takes 15 characters, which leaves 32 for the unique part.
    EXPECT_EQ(token.size(), 47u);
    EXPECT_EQ(token.rfind("source_display_", 0), 0u);
    EXPECT_EQ(catalog.resolve(display(token)).target.display()->sourceId, "native-display-7");

    RecordingConfig region{.target = CaptureTarget::Region{token, {10.3, 20.5, 99.9, 50}}};
    const RecordingConfig resolved = catalog.resolve(region);
    EXPECT_EQ(resolved.target.region()->displaySourceId, "native-display-7");
    EXPECT_EQ(resolved.target.region()->regionDip, (RectangleDip{10.3, 20.5, 99.9, 50}));

    // The same token on every listing while the display stays; gone for good once it went.
    EXPECT_EQ(tokenNamed(RecorderSourceType::display, "Studio"), token);
    const auto saved = loader->displayList;
    // No listing runs between this removal and the resolve below, so resolve itself has to notice
    // that Studio is gone. Putting the same display back must not revive the old token.
    loader->displayList.erase(loader->displayList.begin());
    EXPECT_THROW(catalog.resolve(display(token)), CaptureSourceCatalogError);
    loader->displayList = saved;
    EXPECT_NE(tokenNamed(RecorderSourceType::display, "Studio"), token);
}

TEST_F(CatalogTest, TokensOfOtherKindsAndScreenFailures) {
    const std::string microphone = tokenNamed(RecorderSourceType::microphone, "USB Mic");
    EXPECT_THROW(catalog.resolve(display(microphone)), CaptureSourceCatalogError);
    EXPECT_THROW(catalog.resolve(display("source_display_unknown")), CaptureSourceCatalogError);
    const std::string screen = tokenNamed(RecorderSourceType::display, "Studio");
    EXPECT_THROW(catalog.resolveMicrophone(screen), CaptureSourceCatalogError);
    EXPECT_THROW(catalog.resolveCamera("camera:0011223344556677"), CaptureSourceCatalogError);
    loader->screenFails = true;
    EXPECT_THROW(catalog.list(RecorderSourceType::display), std::runtime_error);
    // Listing microphones never needs the screen, and leaves display tokens alone.
    EXPECT_EQ(sources(RecorderSourceType::microphone).size(), 2u);
    // The failed display listing must not have discarded what was known: once the screen works
    // again, Studio still has its earlier token.
    loader->screenFails = false;
    EXPECT_EQ(tokenNamed(RecorderSourceType::display, "Studio"), screen);
}

TEST_F(CatalogTest, TheRecordingsMicrophoneFallsBackToTheDefault) {
    const std::string screen = tokenNamed(RecorderSourceType::display, "Studio");
    const std::string usb = tokenNamed(RecorderSourceType::microphone, "USB Mic");
    EXPECT_EQ(catalog.resolve(display(screen, true, usb)).microphoneDeviceId, "usb");
    EXPECT_EQ(catalog.resolve(display(screen, true)).microphoneDeviceId, "builtin");
    EXPECT_EQ(catalog.resolve(display(screen, true, "unknown")).microphoneDeviceId, "builtin");
    EXPECT_EQ(catalog.resolve(display(screen, false, usb)).microphoneDeviceId, std::nullopt);
    // Now neither microphone is marked as default. The expected answer is still builtin although
    // usb comes first in the loader's list, so loader order does not decide the fallback.
    loader->microphoneList[1].isDefault = false;
    EXPECT_EQ(catalog.resolve(display(screen, true)).microphoneDeviceId, "builtin");
    loader->microphoneList.clear();
    EXPECT_EQ(catalog.resolve(display(screen, true)).microphoneDeviceId, std::nullopt);
    // Resolving a microphone on its own has no fallback, unlike resolving a recording: the
    // departed token throws.
    EXPECT_THROW(catalog.resolveMicrophone(usb), CaptureSourceCatalogError);
}

TEST_F(CatalogTest, WindowsOfOtherApplicationsOnScreenAreListedFrontMostFirst) {
    // Only windows 2 and 3 should remain. The others each break one rule: 1 belongs to the host
    // process, 4 is on layer 101 instead of 0, 5 is not on screen, 6 has process id 0, 7 has zero
    // width and 8 touches neither display.
    loader->windowList = {
        window(1, hostPid, "Host", {0, 0, 100, 100}),
        window(2, 42, std::string("  Editor \n"), {100, 100, 400, 300}),
        window(3, 43, std::nullopt, {1900, 0, 300, 300}),
        window(4, 44, "Menu", {0, 0, 50, 50}, 101),
        window(5, 45, "Hidden", {0, 0, 50, 50}, 0, false),
        window(6, 0, "No owner", {0, 0, 50, 50}),
        window(7, 46, "Empty", {0, 0, 0, 50}),
        window(8, 47, "Off every display", {5000, 5000, 50, 50}),
    };
    const auto listed = sources(RecorderSourceType::window);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(field(listed[0], "name"), "Editor");
    EXPECT_EQ(field(listed[1], "name"), "app43");
    EXPECT_EQ(field(listed[0], "sourceId").size(), 46u);
    // The window over two displays belongs to the one it covers most.
    EXPECT_EQ(field(listed[1], "displaySourceId"), tokenNamed(RecorderSourceType::display, "side"));
    EXPECT_EQ(*listed[1].object()->at("zOrder").number(), 2);
    EXPECT_THROW(catalog.resolve(display(field(listed[0], "sourceId"))), CaptureSourceCatalogError);
    EXPECT_TRUE(sources(RecorderSourceType::camera).empty());
}

} // namespace
} // namespace wexi

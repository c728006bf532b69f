/*
 * Feeds made-up cameras through a synthetic backend into the catalog and checks the JSON listing,
 * the format descriptors and the lookup by source id. The tests keep their own pointer to the
 * backend, so they can change the default camera or unplug one after the catalog is built and see
 * the next call reflect it. Two small accessors dig into the listing and return references into
 * it, so the listing must outlive them.
 */
#include "RecorderMacCore/Camera/CameraDeviceCatalog.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Identity = CameraFormatIdentity;

// The default format lets tests about names, ids and defaults leave formats out.
CameraBackendDevice camera(std::string uniqueID, std::string name,
                           std::vector<CameraBackendFormat> formats = {
                               {1280, 720, Identity::subtype420v, {{1, 30}}}}) {
    return {std::move(uniqueID), std::move(name), std::move(formats)};
}

// Expects a listing with a "sources" array and checks nothing itself. The reference points into
// `value`: a temporary listing may be used only within the same expression.
const JSONValue::Array& sources(const JSONValue& value) {
    return *value.object()->at("sources").array();
}

const JSONValue& key(const JSONValue& object, const char* name) {
    return object.object()->at(name);
}

TEST(CameraDeviceCatalogTests, NoCameraListsAnEmptyArray) {
    const CameraDeviceCatalog catalog(
        std::make_shared<SyntheticCameraBackend>(std::vector<CameraBackendDevice>{}));
    // Without cameras the "sources" key is still there with an empty array, not left out or null.
    EXPECT_EQ(catalog.listValue(), (JSONValue(JSONValue::Object{{"sourceType", "camera"},
                                                                {"sources", JSONValue::Array{}}})));
}

TEST(CameraDeviceCatalogTests, ACameraIsListedWithExactlyItsKeysAndFormats) {
    // Two formats share the size 1280 x 720 and are told apart by index and subtype. One has the
    // ranges 15-30 and 60-60, which the listing joins into 15 to 60. The subtype 32 is not four
    // readable characters; its id ends in 0020, the number in hexadecimal, and its pixel format is
    // "other".
    auto backend = std::make_shared<SyntheticCameraBackend>(std::vector<CameraBackendDevice>{
        camera("cam-1", "Front",
               {{640, 480, Identity::subtypeYUVS, {{5, 30}}},
                {1280, 720, Identity::subtypeOpenDMLJPEG, {{15, 30}, {60, 60}}},
                {1280, 720, 32, {{30, 30}}},
                {1920, 1080, Identity::subtype420v, {{1, 30}}}})});
    const auto value = CameraDeviceCatalog(backend).listValue();
    // Compared as a whole, so an extra key fails as surely as a missing one. isDefault is false
    // because no default device was set.
    const JSONValue expected = JSONValue::Object{
        {"type", "camera"},
        {"sourceId", Identity::sourceId("cam-1")},
        {"name", "Front"},
        {"isDefault", false},
        {"formats",
         JSONValue::Array{
             JSONValue::Object{{"formatId", "fmt-0-640x480-yuvs"},
                               {"width", 640},
                               {"height", 480},
                               {"minFrameRate", 5},
                               {"maxFrameRate", 30},
                               {"pixelFormat", "yuy2"}},
             JSONValue::Object{{"formatId", "fmt-1-1280x720-dmb1"},
                               {"width", 1280},
                               {"height", 720},
                               {"minFrameRate", 15},
                               {"maxFrameRate", 60},
                               {"pixelFormat", "mjpeg"}},
             JSONValue::Object{{"formatId", "fmt-2-1280x720-0020"},
                               {"width", 1280},
                               {"height", 720},
                               {"minFrameRate", 30},
                               {"maxFrameRate", 30},
                               {"pixelFormat", "other"}},
             JSONValue::Object{{"formatId", "fmt-3-1920x1080-420v"},
                               {"width", 1920},
                               {"height", 1080},
                               {"minFrameRate", 1},
                               {"maxFrameRate", 30},
                               {"pixelFormat", "420v"}},
         }},
    };
    // Fatal, because the next line indexes the array.
    ASSERT_EQ(sources(value).size(), 1u);
    EXPECT_EQ(sources(value)[0], expected);
}

TEST(CameraDeviceCatalogTests, NamesAreCutToTheirFirst512CharactersAndNeverEmpty) {
    std::string accented;
    for (int index = 0; index < 600; ++index) {
        // An "e" followed by a combining accent: two code points that make one visible character.
        // Counting code points would keep 256 of them and counting bytes fewer still, while the
        // limit of 512 characters keeps 1536 bytes.
        accented += "e\xCC\x81"; // one character of three bytes
    }
    auto backend = std::make_shared<SyntheticCameraBackend>(std::vector<CameraBackendDevice>{
        camera("a", ""), camera("b", std::string(600, 'x')), camera("c", accented),
        camera("d", std::string(512, 'y'))});
    const JSONValue value = CameraDeviceCatalog(backend).listValue();
    const auto& listed = sources(value);
    ASSERT_EQ(listed.size(), 4u);
    // An empty device name is replaced by a general one.
    EXPECT_EQ(*key(listed[0], "name").string(), "Camera");
    EXPECT_EQ(*key(listed[1], "name").string(), std::string(512, 'x'));
    EXPECT_EQ(*key(listed[2], "name").string(), accented.substr(0, 512 * 3));
    // Exactly at the limit nothing is cut.
    EXPECT_EQ(*key(listed[3], "name").string(), std::string(512, 'y'));
}

TEST(CameraDeviceCatalogTests, OnlyTheDefaultDevicesCamerasAreDefault) {
    // Two devices share the unique id "two", so the default mark must reach both.
    auto backend = std::make_shared<SyntheticCameraBackend>(std::vector<CameraBackendDevice>{
        camera("one", "One"), camera("two", "Two"), camera("two", "Two again")});
    const CameraDeviceCatalog catalog(backend);
    const auto isDefault = [&] {
        std::vector<bool> flags;
        // Kept in a local because the loop holds a reference into it; looping over a temporary
        // listing would read freed memory.
        const JSONValue listed = catalog.listValue();
        for (const auto& source : sources(listed)) {
            flags.push_back(*key(source, "isDefault").boolean());
        }
        return flags;
    };
    EXPECT_EQ(isDefault(), (std::vector<bool>{false, false, false}));
    backend->setDefaultDevice("two");
    EXPECT_EQ(isDefault(), (std::vector<bool>{false, true, true}));
    // Ids are compared exactly, so a default that differs in case matches no camera.
    backend->setDefaultDevice("TWO");
    EXPECT_EQ(isDefault(), (std::vector<bool>{false, false, false}));
}

TEST(CameraDeviceCatalogTests, AtMost512FormatsAreListedInIndexOrder) {
    std::vector<CameraBackendFormat> formats;
    for (int index = 0; index < 700; ++index) {
        // Widths rise by two from 640, which gives each format its own id and exposes a wrong
        // order or a skipped entry.
        formats.push_back({640 + 2 * index, 480, Identity::subtype420v, {{1, 30}}});
    }
    auto backend = std::make_shared<SyntheticCameraBackend>(
        std::vector<CameraBackendDevice>{camera("many", "Many", formats)});
    const CameraDeviceCatalog catalog(backend);
    // The limit belongs to the listing alone; the entries keep all 700 descriptors.
    EXPECT_EQ(catalog.entries().at(0).descriptors.size(), 700u);
    const JSONValue value = catalog.listValue();
    const auto& listed = *key(sources(value).at(0), "formats").array();
    ASSERT_EQ(listed.size(), 512u);
    for (std::size_t index = 0; index < listed.size(); ++index) {
        // The last id checked is fmt-511-1662x480-420v, since 640 + 2 * 511 is 1662.
        EXPECT_EQ(*key(listed[index], "formatId").string(), "fmt-" + std::to_string(index) + "-" +
                                                                std::to_string(640 + 2 * index) +
                                                                "x480-420v");
    }
}

TEST(CameraDeviceCatalogTests, FrameRateBoundsSpanAllRangesAndAreRaisedToATenth) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Bounds are judged one by one, not range by range: {0.5, infinity} still gives its minimum of
    // 0.5 while the maximum comes from {1, 24}. NaN is passed over the same way, and with no
    // number at all both bounds become 0.1. A camera without ranges gets 1 to 30 instead.
    const struct {
        const char* name;
        std::vector<CameraFrameRateRange> ranges;
        double minFrameRate, maxFrameRate;
    } cases[] = {
        {"no range", {}, 1, 30},
        {"one range", {{15, 30}}, 15, 30},
        {"several", {{15, 30}, {60, 60}, {5, 10}}, 5, 60},
        {"below a tenth", {{0.01, 30}}, 0.1, 30},
        {"all below a tenth", {{0, 0.05}}, 0.1, 0.1},
        {"not a number", {{nan, nan}}, 0.1, 0.1},
        {"not a number beside a number", {{nan, 30}, {10, nan}}, 10, 30},
        // An infinite bound cannot be written to the host; it says nothing.
        {"infinite", {{0.5, infinity}, {1, 24}}, 0.5, 24},
    };
    for (const auto& test : cases) {
        // Needs no backend. The index is passed in separately and must come back unchanged, as the
        // format does not know its own place.
        const auto descriptor =
            CameraDeviceCatalog::descriptor({640, 480, Identity::subtype420v, test.ranges}, 4);
        EXPECT_EQ(descriptor.minFrameRate, test.minFrameRate) << test.name;
        EXPECT_EQ(descriptor.maxFrameRate, test.maxFrameRate) << test.name;
        EXPECT_EQ(descriptor.index, 4) << test.name;
    }
}

TEST(CameraDeviceCatalogTests, DeviceIsFoundByItsExactSourceIdWhilePresent) {
    auto backend = std::make_shared<SyntheticCameraBackend>(std::vector<CameraBackendDevice>{
        camera("first", "First"), camera("dup", "Dup one"), camera("dup", "Dup two")});
    const CameraDeviceCatalog catalog(backend);
    const std::string first = Identity::sourceId("first");

    ASSERT_TRUE(catalog.device(first).has_value());
    EXPECT_EQ(catalog.device(first)->uniqueID, "first");
    // Two devices with one unique id have one source id; the first in the backend's order is
    // found.
    EXPECT_EQ(catalog.device(Identity::sourceId("dup"))->localizedName, "Dup one");

    std::string upper = first;
    for (auto& character : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    EXPECT_FALSE(catalog.device(upper).has_value());
    // The backend's own id is not accepted in place of the source id derived from it.
    EXPECT_FALSE(catalog.device("first").has_value());

    // The catalog already exists here, so the lookup must ask the backend again and not rely on an
    // earlier answer.
    backend->unplug("first");
    EXPECT_FALSE(catalog.device(first).has_value());
    // Both "dup" cameras are still listed, although a lookup by their id reaches only the first.
    EXPECT_EQ(sources(catalog.listValue()).size(), 2u);
}

} // namespace
} // namespace wexi

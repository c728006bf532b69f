/*
 * Checks how cameras and their formats become text identifiers, and how a format identifier is
 * read back. The tests call static functions on fixed tables of input and expected output, so they
 * share no state and can run in any order. The character code is the link between the parts: it is
 * spelled as four characters, which become the last field of a format identifier, and parsing
 * insists on those four characters without returning them. The last test joins both directions by
 * writing descriptors and parsing the result.
 */
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Identity = CameraFormatIdentity;

// The empty id gives the hash's starting value, because no byte is mixed in.
TEST(CameraFormatIdentityTests, SourceIdIsTheFNV1aHashOfTheUniqueIdsUTF8Bytes) {
    const struct {
        std::string uniqueID;
        std::string sourceId;
    } cases[] = {
        {"", "camera:cbf29ce484222325"},
        {"a", "camera:af63dc4c8601ec8c"},
        // Precomposed and decomposed forms are different bytes, so different cameras.
        {"\xC3\xA9", "camera:0ac21707b7181e01"},
        {"e\xCC\x81", "camera:c0c9d418ee802e1f"},
        {"usb-0000:00:14.0-1", "camera:35a0177ba6e64971"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Identity::sourceId(test.uniqueID), test.sourceId) << test.uniqueID;
        // Seven characters of prefix and sixteen hex digits make 23. The expected hash that begins
        // with 0ac2 shows that leading zeros are kept.
        EXPECT_EQ(Identity::sourceId(test.uniqueID).size(), 23u);
    }
}

TEST(CameraFormatIdentityTests, FourCCSpellsAlphanumericCodesAndHexForTheRest) {
    // The first character sits in the highest byte, so 0x34323076 spells 420v. In the space case
    // the low half holds 'u' (0x75) and the space (0x20), hence 7520.
    const struct {
        std::uint32_t code;
        std::string text;
    } cases[] = {
        {0x34323076, "420v"},
        {Identity::code('y', 'u', 'v', 's'), "yuvs"},
        {Identity::code('4', '2', '0', 'f'), "420f"},
        {Identity::code('B', 'G', 'R', 'A'), "BGRA"},
        {32, "0020"},
        // A space or punctuation anywhere gives the low 16 bits, never the bytes.
        {(Identity::code('2', 'v', 'u', 'y') & 0xFFFFFF00u) | ' ', "7520"},
        {Identity::code('a', '.', 'b', 'c'), "6263"},
        {0xFFFFFFFFu, "ffff"},
        {0, "0000"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Identity::fourCC(test.code), test.text) << std::hex << test.code;
    }
}

TEST(CameraFormatIdentityTests, FormatIdJoinsIndexSizeAndCode) {
    // The trailing 1 and 30 of the descriptor leave no trace in the text.
    EXPECT_EQ(Identity::formatId({3, 1920, 1080, Identity::subtype420v, 1, 30}),
              "fmt-3-1920x1080-420v");
    // Code 32 has zero bytes, so the hex spelling steps in and the last field still has the four
    // characters that parsing requires.
    EXPECT_EQ(Identity::formatId({0, 640, 480, 32, 1, 30}), "fmt-0-640x480-0020");
    EXPECT_EQ(Identity::formatId({511, 1280, 720, Identity::subtypeOpenDMLJPEG, 1, 30}),
              "fmt-511-1280x720-dmb1");
}

// The match is case sensitive: 'BGRA' is known, 'bgra' is not. Two codes, 'jpeg' and 'dmb1', share
// the name mjpeg.
TEST(CameraFormatIdentityTests, PixelFormatNamesTheKnownSubtypes) {
    EXPECT_EQ(Identity::pixelFormat(Identity::code('4', '2', '0', 'f')), "420f");
    EXPECT_EQ(Identity::pixelFormat(Identity::code('4', '2', '0', 'v')), "420v");
    EXPECT_EQ(Identity::pixelFormat(Identity::code('B', 'G', 'R', 'A')), "bgra");
    EXPECT_EQ(Identity::pixelFormat(Identity::code('j', 'p', 'e', 'g')), "mjpeg");
    EXPECT_EQ(Identity::pixelFormat(Identity::code('d', 'm', 'b', '1')), "mjpeg");
    EXPECT_EQ(Identity::pixelFormat(Identity::code('y', 'u', 'v', 's')), "yuy2");
    EXPECT_EQ(Identity::pixelFormat(Identity::code('2', 'v', 'u', 'y')), "other");
    EXPECT_EQ(Identity::pixelFormat(Identity::code('b', 'g', 'r', 'a')), "other");
    EXPECT_EQ(Identity::pixelFormat(0), "other");
}

TEST(CameraFormatIdentityTests, ParseReadsWellFormedIdentifiers) {
    using Parsed = Identity::ParsedFormatId;
    // Empty pieces around an x are dropped, one plus sign and leading zeros are accepted, and the
    // last field may be any four characters. The largest index is the 64-bit signed maximum.
    const struct {
        std::string text;
        Parsed parsed;
    } cases[] = {
        {"fmt-3-1920x1080-420v", {3, 1920, 1080}},
        {"fmt-3-x1920x1080-420v", {3, 1920, 1080}},
        {"fmt-3-1920xx1080x-420v", {3, 1920, 1080}},
        {"fmt-+3-1920x1080-420v", {3, 1920, 1080}},
        {"fmt-0-+1x+1-abcd", {0, 1, 1}},
        {"fmt-3-1920x1080-zzzz", {3, 1920, 1080}},
        {"fmt-3-1920x1080-    ", {3, 1920, 1080}},
        {"fmt-007-0640x0480-420v", {7, 640, 480}},
        {"fmt-9223372036854775807-1x1-420v", {9223372036854775807, 1, 1}},
        // Four characters as a person sees them, whatever their bytes.
        {"fmt-1-2x2-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {1, 2, 2}},
        {"fmt-1-2x2-e\xCC\x81"
         "abc",
         {1, 2, 2}},
    };
    for (const auto& test : cases) {
        const auto parsed = Identity::parse(test.text);
        ASSERT_TRUE(parsed.has_value()) << test.text;
        EXPECT_EQ(*parsed, test.parsed) << test.text;
    }
}

TEST(CameraFormatIdentityTests, ParseRefusesMalformedIdentifiers) {
    // An index of 0 is valid but a width or height of 0 is not, and one past the 64-bit signed
    // maximum is refused rather than wrapped. The accented case has four code points but three
    // visible characters, so counting code points would wrongly accept it.
    const char* cases[] = {
        "fmt-3-1920x1080-420",
        "fmt-3-1920x1080-420vv",
        "fmt--1-1920x1080-420v",
        "FMT-3-1920x1080-420v",
        "fmt-3-0x1080-420v",
        "fmt-3-1920x0-420v",
        "fmt-3-1920x1080x2-420v",
        "fmt-3-1920-420v",
        "fmt-3-x-420v",
        "fmt--1920x1080-420v",
        "fmt-++3-1920x1080-420v",
        "fmt-+-1920x1080-420v",
        "fmt- 3-1920x1080-420v",
        "fmt-3 -1920x1080-420v",
        "fmt-3-1920x1080 -420v",
        "fmt-0x3-1920x1080-420v",
        "fmt-9223372036854775808-1x1-420v",
        "fmt-1-99999999999999999999x1-420v",
        "fmt-3-1920x1080",
        "fmt-3-1920x1080-420v-",
        "",
        "fmt",
        "fmt-1-2x2-e\xCC\x81\x61\x62", // "e", a combining accent, then "ab"
    };
    for (const char* text : cases) {
        EXPECT_FALSE(Identity::parse(text).has_value()) << text;
    }
}

TEST(CameraFormatIdentityTests, ParseReadsBackEveryFormatId) {
    // Codes 0 and 0x20202020 are written as 0000 and 2020. Neither contains a hyphen, so the
    // fields still split correctly.
    for (const CameraFormatDescriptor descriptor :
         {CameraFormatDescriptor{0, 2, 2, 0, 1, 30},
          CameraFormatDescriptor{511, 4096, 2160, Identity::subtypeYUVS, 1, 30},
          CameraFormatDescriptor{12, 640, 480, 0x20202020, 1, 30}}) {
        const auto parsed = Identity::parse(Identity::formatId(descriptor));
        ASSERT_TRUE(parsed.has_value());
        // The outer parentheses keep the macro from taking the commas inside the braces as
        // argument separators.
        EXPECT_EQ(*parsed, (Identity::ParsedFormatId{descriptor.index, descriptor.width,
                                                     descriptor.height}));
    }
}

} // namespace
} // namespace wexi

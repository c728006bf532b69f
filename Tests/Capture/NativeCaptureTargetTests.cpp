/*
 * Checks how a capture target named by the host is resolved into a native one with a numeric
 * display id. Display and region targets share the same identifier parsing; a region's rectangle
 * is also checked and then passed on unchanged. Refusals are recognised through isInvalid, which
 * looks for one specific error kind. The identifier written by nativeDisplayIdentifier must
 * resolve back to the same id.
 */
#include "RecorderMacCore/Capture/NativeCaptureTarget.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace wexi {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

CaptureTarget displayTarget(std::string sourceId) {
    return CaptureTarget::Display{std::move(sourceId)};
}

CaptureTarget regionTarget(std::string sourceId, RectangleDip rect) {
    return CaptureTarget::Region{std::move(sourceId), rect};
}

// False covers both a target that resolved and an error of this type that is of another kind. An
// exception of a different type escapes and fails the test.
bool isInvalid(const CaptureTarget& target) {
    try {
        NativeCaptureTarget::resolve(target);
    } catch (const NativeCaptureTargetError& error) {
        return error == NativeCaptureTargetError(NativeCaptureTargetError::Kind::invalidTarget);
    }
    return false;
}

struct IdentifierCase {
    std::string identifier;
    // No value means that the identifier must be refused.
    std::optional<std::uint32_t> displayID;
};

TEST(NativeCaptureTargetTest, ReadsTheDisplayNumberAsUnsigned32BitIntegerParsingDoes) {
    // A single leading sign and leading zeros are accepted, so "+1" is 1, "007" is 7 and "-0" is
    // 0, while spaces, hexadecimal and trailing characters are not. 4294967295 is the largest
    // 32-bit value and one more is refused. The twenty-digit row exceeds 64 bits too, which
    // catches parsing that wraps in a wider integer.
    const IdentifierCase cases[] = {
        {"native-display-1", 1},
        {"native-display-0", 0},
        {"native-display-+1", 1},
        {"native-display--0", 0},
        {"native-display-007", 7},
        {"native-display-4294967295", 4294967295u},
        {"native-display-", std::nullopt},
        {"native-display-abc", std::nullopt},
        {"native-display-12x", std::nullopt},
        {"native-display-4294967296", std::nullopt},
        {"native-display-99999999999999999999", std::nullopt},
        {"native-display--1", std::nullopt},
        {"native-display-+", std::nullopt},
        {"native-display--", std::nullopt},
        {"native-display- 1", std::nullopt},
        {"native-display-1 ", std::nullopt},
        {"native-display-0x1f", std::nullopt},
        {"native-display-1.0", std::nullopt},
        {"Native-Display-1", std::nullopt},
        {"display-1", std::nullopt},
        {"1", std::nullopt},
        {"", std::nullopt},
        {"source_display_0123456789ABCDEF0123456789ABCDEF", std::nullopt},
    };
    for (const IdentifierCase& test : cases) {
        SCOPED_TRACE(test.identifier);
        if (test.displayID) {
            EXPECT_EQ(NativeCaptureTarget::resolve(displayTarget(test.identifier)),
                      NativeCaptureTarget(NativeCaptureTarget::Display{*test.displayID}));
            // The rectangle is valid, so the identifier alone decides the outcome, here and in the
            // refused branch.
            const RectangleDip rect{10, 20, 300, 200};
            EXPECT_EQ(NativeCaptureTarget::resolve(regionTarget(test.identifier, rect)),
                      NativeCaptureTarget(NativeCaptureTarget::Region{
                          *test.displayID, CaptureRect(10, 20, 300, 200)}));
        } else {
            EXPECT_TRUE(isInvalid(displayTarget(test.identifier)));
            EXPECT_TRUE(isInvalid(regionTarget(test.identifier, {10, 20, 300, 200})));
        }
    }
}

TEST(NativeCaptureTargetTest, TheCatalogueIdentifierReadsBack) {
    // The ids include both ends of the unsigned 32-bit range; reading the largest as signed would
    // turn it negative.
    for (const std::uint32_t id : {0u, 1u, 69733248u, 4294967295u}) {
        const std::string identifier = NativeCaptureTarget::nativeDisplayIdentifier(id);
        EXPECT_EQ(NativeCaptureTarget::resolve(displayTarget(identifier)).displayID(), id);
    }
    EXPECT_EQ(NativeCaptureTarget::nativeDisplayIdentifier(42), "native-display-42");
}

TEST(NativeCaptureTargetTest, ACameraTargetIsNoScreenTarget) {
    // The first field would parse as a display identifier, so the refusal must come from the kind
    // of target.
    EXPECT_TRUE(isInvalid(CaptureTarget::Camera{"native-display-1", "fmt-0-1920x1080-420v"}));
}

TEST(NativeCaptureTargetTest, ARegionRectangleIsCheckedBeforeItsDisplay) {
    // The display identifier used with these is well formed, so each refusal is due to the
    // rectangle: a negative origin, a zero size or a value that is not finite.
    const RectangleDip refused[] = {
        {-1, 0, 100, 100},       {0, -0.5, 100, 100},     {notANumber, 0, 100, 100},
        {infinity, 0, 100, 100}, {0, 0, 0, 100},          {0, 0, 100, 0},
        {0, 0, infinity, 100},   {0, 0, 100, -infinity},  {0, 0, notANumber, 100},
        {0, 0, 100, notANumber}, {-infinity, 0, 100, 100}};
    for (const RectangleDip& rect : refused) {
        SCOPED_TRACE(::testing::Message()
                     << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height);
        EXPECT_TRUE(isInvalid(regionTarget("native-display-1", rect)));
    }
}

TEST(NativeCaptureTargetTest, ARegionIsHandedOnExactlyAsTheHostGaveIt) {
    // A negative size counts by its magnitude here; whether the region lies on the display is
    // the geometry's question.
    const auto resolved =
        NativeCaptureTarget::resolve(regionTarget("native-display-5", {100.25, 0, -50.5, 20}));
    // Stops the test here on null, because the following lines dereference the region.
    ASSERT_NE(resolved.region(), nullptr);
    EXPECT_EQ(resolved.region()->displayID, 5u);
    EXPECT_EQ(resolved.region()->rectDip.x, 100.25);
    // The stored width keeps its sign while width() gives the magnitude. Standardising the
    // rectangle at this stage would lose the origin the host gave.
    EXPECT_EQ(resolved.region()->rectDip.storedWidth, -50.5);
    EXPECT_EQ(resolved.region()->rectDip.width(), 50.5);
    EXPECT_EQ(resolved.kind(), NativeCaptureTarget::Kind::region);
}

} // namespace
} // namespace wexi

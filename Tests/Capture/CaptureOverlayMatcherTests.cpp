/*
 * Checks how up to three configured overlays are looked up in a list of candidate windows by owner
 * id and title. Successful lookups compare the whole selection: the indices of the chosen
 * candidates, plus a flag that is true when markup is among them. Failing lookups go through
 * failureOf, which turns the thrown error into a value that can be compared. A missing bubble or
 * cursor raises an error, while a missing markup overlay is merely left out. The last tests pin
 * down the sign of the owner id and the text comparison behind the title match.
 */
#include "RecorderMacCore/Capture/CaptureOverlayMatcher.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Candidates = std::vector<CaptureOverlayCandidate>;
using Kind = CaptureControllerError::Kind;

CaptureOverlayCandidate window(std::int64_t owner, std::optional<std::string> title) {
    return {owner, std::move(title)};
}

CaptureOverlayConfig overlay(std::int64_t owner, std::string marker) {
    return {owner, std::move(marker)};
}

// All three share owner 500, which is also the excluded id most tests pass, so the title alone
// tells them apart.
const CaptureOverlayConfig bubble = overlay(500, "bubble-marker");
const CaptureOverlayConfig cursor = overlay(500, "cursor-marker");
const CaptureOverlayConfig markup = overlay(500, "markup-marker");

// Returns the kind of the error that select throws, or nullopt when it succeeds; the selection
// itself is dropped. An exception of another type is not caught and fails the test. The excluded
// id defaults to the owner of the shared configurations, so a call that omits it tests titles or a
// deliberately different owner.
std::optional<Kind> failureOf(const std::optional<CaptureOverlayConfig>& cameraBubble,
                              const std::optional<CaptureOverlayConfig>& cursorOverlay,
                              const std::optional<CaptureOverlayConfig>& markupOverlay,
                              const Candidates& candidates, std::int32_t excluded = 500) {
    try {
        CaptureOverlayMatcher::select(cameraBubble, cursorOverlay, markupOverlay, candidates,
                                      excluded);
    } catch (const CaptureControllerError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(CaptureOverlayMatcherTest, FindsTheThreeOverlaysInOverlayOrder) {
    const Candidates candidates = {window(500, "markup-marker"), window(42, "Editor"),
                                   window(500, "cursor-marker"), window(500, "bubble-marker")};
    // The indices follow the argument order bubble, cursor, markup and not the window order: the
    // bubble sits at 3, the cursor at 2 and markup at 0. The editor window at 1 is passed over.
    EXPECT_EQ(CaptureOverlayMatcher::select(bubble, cursor, markup, candidates, 500),
              (CaptureOverlaySelection{{3, 2, 0}, true}));

    const Candidates inOrder = {window(500, "bubble-marker"), window(500, "cursor-marker"),
                                window(500, "markup-marker")};
    EXPECT_EQ(CaptureOverlayMatcher::select(bubble, cursor, markup, inOrder, 500),
              (CaptureOverlaySelection{{0, 1, 2}, true}));
}

TEST(CaptureOverlayMatcherTest, NothingConfiguredSelectsNothing) {
    // The candidate would match the bubble if one were configured. An overlay that is not
    // configured is neither selected nor reported as missing.
    EXPECT_EQ(CaptureOverlayMatcher::select(std::nullopt, std::nullopt, std::nullopt,
                                            {window(500, "bubble-marker")}, 500),
              (CaptureOverlaySelection{{}, false}));
}

TEST(CaptureOverlayMatcherTest, TheFirstMatchingWindowWins) {
    // Both 3 and 7 carry the bubble's owner and title. The result holds 3 alone, so a second match
    // is neither added nor preferred.
    Candidates candidates(9, window(500, "other"));
    candidates[3] = window(500, "bubble-marker");
    candidates[7] = window(500, "bubble-marker");
    EXPECT_EQ(CaptureOverlayMatcher::select(bubble, std::nullopt, std::nullopt, candidates, 500),
              (CaptureOverlaySelection{{3}, false}));
}

TEST(CaptureOverlayMatcherTest, AMissingBubbleOrCursorFailsTheWholeSelection) {
    // Both owners have a bubble and a cursor window here, so the failures below cannot come from
    // an absent window, only from a configured owner of 501 against the excluded id 500.
    const Candidates all = {window(500, "bubble-marker"), window(500, "cursor-marker"),
                            window(501, "bubble-marker"), window(501, "cursor-marker")};
    // Configured for another process than the host: never matched, even when such a window
    // exists.
    EXPECT_EQ(failureOf(overlay(501, "bubble-marker"), cursor, markup, all),
              Kind::missingCameraBubble);
    EXPECT_EQ(failureOf(bubble, overlay(501, "cursor-marker"), markup, all),
              Kind::missingCursorOverlay);
    EXPECT_EQ(failureOf(bubble, cursor, std::nullopt, {window(500, "cursor-marker")}),
              Kind::missingCameraBubble);
    EXPECT_EQ(failureOf(bubble, cursor, std::nullopt, {window(500, "bubble-marker")}),
              Kind::missingCursorOverlay);
    // The bubble is not configured, so its check is skipped and the cursor is the first thing
    // found missing.
    EXPECT_EQ(failureOf(std::nullopt, cursor, std::nullopt, {}), Kind::missingCursorOverlay);
    // Both missing: the bubble is examined first.
    EXPECT_EQ(failureOf(bubble, cursor, markup, {window(500, "markup-marker")}),
              Kind::missingCameraBubble);
    EXPECT_EQ(failureOf(bubble, std::nullopt, std::nullopt, {}), Kind::missingCameraBubble);
}

TEST(CaptureOverlayMatcherTest, AMissingMarkupOverlayOnlyLeavesMarkupOut) {
    const Candidates candidates = {window(500, "bubble-marker"), window(501, "markup-marker")};
    // This configuration agrees with the window at 1, but its owner 501 is not the excluded id
    // 500, so markup is dropped without an error and the flag stays false.
    EXPECT_EQ(CaptureOverlayMatcher::select(bubble, std::nullopt, overlay(501, "markup-marker"),
                                            candidates, 500),
              (CaptureOverlaySelection{{0}, false}));
    // Now the configuration has the excluded owner, but the only window with that title belongs to
    // 501. The outcome is the same.
    EXPECT_EQ(CaptureOverlayMatcher::select(bubble, std::nullopt, markup, candidates, 500),
              (CaptureOverlaySelection{{0}, false}));

    Candidates markupAtFour(6, window(500, "other"));
    markupAtFour[4] = window(500, "markup-marker");
    // Markup can be selected alone; the flag is true although the list has a single index.
    EXPECT_EQ(CaptureOverlayMatcher::select(std::nullopt, std::nullopt, markup, markupAtFour, 500),
              (CaptureOverlaySelection{{4}, true}));
}

TEST(CaptureOverlayMatcherTest, OwnerAndTitleMustBothMatch) {
    // A window without a title never matches, not even an empty marker.
    EXPECT_EQ(failureOf(overlay(500, ""), std::nullopt, std::nullopt, {window(500, std::nullopt)}),
              Kind::missingCameraBubble);
    // An empty title is still a title: the untitled window at 0 is skipped and the empty one at 1
    // matches the empty marker.
    EXPECT_EQ(CaptureOverlayMatcher::select(overlay(500, ""), std::nullopt, std::nullopt,
                                            {window(500, std::nullopt), window(500, "")}, 500),
              (CaptureOverlaySelection{{1}, false}));
    // A window without an owning application (-1) only for a configuration of owner -1 while
    // the excluded id is -1 too.
    EXPECT_EQ(failureOf(overlay(-1, "bubble-marker"), std::nullopt, std::nullopt,
                        {window(-1, "bubble-marker")}, 500),
              Kind::missingCameraBubble);
    EXPECT_EQ(CaptureOverlayMatcher::select(overlay(-1, "bubble-marker"), std::nullopt,
                                            std::nullopt, {window(-1, "bubble-marker")}, -1),
              (CaptureOverlaySelection{{0}, false}));
    // The wrong owner with the right title.
    EXPECT_EQ(failureOf(bubble, std::nullopt, std::nullopt, {window(501, "bubble-marker")}),
              Kind::missingCameraBubble);
}

// As a signed 32-bit value, -1 widens to -1 in 64 bits. Widened without its sign it would become
// 4294967295, equal both the configured and the window's owner, and wrongly produce a match.
TEST(CaptureOverlayMatcherTest, TheExcludedIdIsWidenedWithItsSign) {
    // An owner id that equals the excluded id only when the 32-bit value is read without sign
    // must not match.
    EXPECT_EQ(failureOf(overlay(4294967295, "bubble-marker"), std::nullopt, std::nullopt,
                        {window(4294967295, "bubble-marker")}, -1),
              Kind::missingCameraBubble);
}

TEST(CaptureOverlayMatcherTest, TitlesCompareAsCanonicallyEquivalentCaseSensitiveText) {
    // The two spellings differ in length as well as in bytes, so a plain std::string comparison
    // would call them different. Both directions are checked, as either side may hold the
    // decomposed form.
    const std::string composed = "Caf\u00e9 bubble";    // é as one scalar (NFC)
    const std::string decomposed = "Cafe\u0301 bubble"; // e and a combining acute (NFD)
    EXPECT_EQ(CaptureOverlayMatcher::select(overlay(500, composed), std::nullopt, std::nullopt,
                                            {window(500, decomposed)}, 500),
              (CaptureOverlaySelection{{0}, false}));
    EXPECT_EQ(CaptureOverlayMatcher::select(overlay(500, decomposed), std::nullopt, std::nullopt,
                                            {window(500, composed)}, 500),
              (CaptureOverlaySelection{{0}, false}));
    EXPECT_EQ(failureOf(overlay(500, "bubble-marker"), std::nullopt, std::nullopt,
                        {window(500, "Bubble-Marker"), window(500, "BUBBLE-MARKER")}),
              Kind::missingCameraBubble);

    // One comparison made directly on titlesAreEqual, without owners or candidate lists in the
    // way.
    struct TitleCase {
        std::string title;
        std::string marker;
        bool equal;
    };
    // Equality must survive a change of composition or of the order of combining marks, but not a
    // trailing space, a change of case or a compatibility ligature. Ill-formed bytes equal only
    // themselves: replacing them with U+FFFD before comparing would make the two rows of differing
    // ill-formed text come out equal.
    const TitleCase cases[] = {
        {"bubble-marker", "bubble-marker", true},
        {"bubble-marker", "bubble-marker ", false},
        {"\u212b", "\u00c5", true},        // angstrom sign and A with ring
        {"\u00c5", "A\u030a", true},       // composed and decomposed
        {"\u1e69", "s\u0323\u0307", true}, // reordered combining marks
        {"\u1e69", "s\u0307\u0323", true},
        {"\u00e9", "\u00c9", false},     // letter case
        {"\ufb01", "fi", false},         // compatibility only, not canonical
        {"\xff", "\xef\xbf\xbd", false}, // ill-formed is not U+FFFD
        {"\xff", "\xfe", false},
        {"\xff", "\xff", true},
    };
    for (const TitleCase& test : cases) {
        SCOPED_TRACE(test.title + " / " + test.marker);
        EXPECT_EQ(CaptureOverlayMatcher::titlesAreEqual(test.title, test.marker), test.equal);
    }
}

} // namespace
} // namespace wexi

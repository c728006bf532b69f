/*
 * Finds which entries of a window list are the configured overlays and returns their positions.
 * For each overlay that is set, the entry point checks the configured owner against the host's
 * process, then scans the list in order for the first window with the same owner and an equal
 * title. Title comparison runs from cheap to costly: identical bytes, an ASCII shortcut, a UTF-8
 * check, and only then ICU decomposition. No state survives a call.
 */
#include "RecorderMacCore/Capture/CaptureOverlayMatcher.hpp"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace wexi::CaptureOverlayMatcher {

namespace {

// U8_NEXT moves the offset past one whole sequence and yields a negative scalar for an ill-formed
// one, including a sequence cut off by the end of the text. Empty text passes.
bool isWellFormedUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) {
            return false;
        }
    }
    return true;
}

// Without the cast, a platform with signed char would read a byte such as 0xC3 as negative and
// take it for ASCII.
bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// Decomposition gives equivalent spellings one form: U+00E9 becomes U+0065 U+0301, the same as an
// e typed with a combining accent. An ICU failure yields none.
std::optional<icu::UnicodeString> decomposed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) {
        return std::nullopt;
    }
    icu::UnicodeString result =
        nfd->normalize(icu::UnicodeString::fromUTF8(
                           icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))),
                       status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return result;
}

// The title's presence is tested before it is dereferenced, so an untitled window never matches,
// even against an empty marker.
bool matches(const CaptureOverlayCandidate& candidate, const CaptureOverlayConfig& config) {
    return candidate.ownerProcessId == config.ownerProcessId && candidate.title &&
           titlesAreEqual(*candidate.title, config.windowMarker);
}

std::optional<std::size_t> firstMatch(const CaptureOverlayConfig& config,
                                      const std::vector<CaptureOverlayCandidate>& candidates,
                                      std::int64_t excludedOwner) {
    // Only the host's own windows are kept in the picture; a configuration naming another
    // process matches nothing, however its windows are titled.
    if (config.ownerProcessId != excludedOwner) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        if (matches(candidates[index], config)) {
            return index;
        }
    }
    return std::nullopt;
}

} // namespace

bool titlesAreEqual(std::string_view title, std::string_view marker) {
    if (title == marker) {
        return true;
    }
    // ASCII text is its own canonical form.
    if (isASCII(title) && isASCII(marker)) {
        return false;
    }
    // Ill-formed bytes would be read as U+FFFD, making different byte strings look equal.
    if (!isWellFormedUTF8(title) || !isWellFormedUTF8(marker)) {
        return false;
    }
    const auto left = decomposed(title);
    const auto right = decomposed(marker);
    // Both must hold a value: comparing the optionals directly would make two failed
    // decompositions equal.
    return left && right && *left == *right;
}

CaptureOverlaySelection select(const std::optional<CaptureOverlayConfig>& cameraBubble,
                               const std::optional<CaptureOverlayConfig>& cursorOverlay,
                               const std::optional<CaptureOverlayConfig>& markupOverlay,
                               const std::vector<CaptureOverlayCandidate>& candidates,
                               std::int32_t excludedOwnerProcessId) {
    const auto excludedOwner = static_cast<std::int64_t>(excludedOwnerProcessId);
    CaptureOverlaySelection selection;

    if (cameraBubble) {
        const auto index = firstMatch(*cameraBubble, candidates, excludedOwner);
        if (!index) {
            throw CaptureControllerError(CaptureControllerError::Kind::missingCameraBubble);
        }
        // Each search starts again at the first candidate, so two overlays with equal markers add
        // the same position twice.
        selection.windowIndices.push_back(*index);
    }
    if (cursorOverlay) {
        const auto index = firstMatch(*cursorOverlay, candidates, excludedOwner);
        if (!index) {
            throw CaptureControllerError(CaptureControllerError::Kind::missingCursorOverlay);
        }
        selection.windowIndices.push_back(*index);
    }
    if (markupOverlay) {
        if (const auto index = firstMatch(*markupOverlay, candidates, excludedOwner)) {
            selection.windowIndices.push_back(*index);
            // Positions alone don't tell which overlay they belong to: a lone entry could be any
            // of the three, so the flag identifies the markup.
            selection.includesMarkupOverlay = true;
        }
    }
    return selection;
}

} // namespace wexi::CaptureOverlayMatcher

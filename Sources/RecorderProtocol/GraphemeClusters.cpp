#include "RecorderProtocol/GraphemeClusters.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace wexi {
namespace {

struct UTextCloser {
    void operator()(UText* text) const noexcept { utext_close(text); }
};

// The byte offset after the first `limit` clusters; the text's size when it holds fewer. None
// when ICU cannot segment.
std::optional<std::size_t> clusterBoundary(std::string_view utf8, std::size_t limit) {
    // Every cluster holds at least one byte, so text this short needs no segmentation.
    if (utf8.size() <= limit) {
        return utf8.size();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status));
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && clusters) {
        clusters->setText(text.get(), status);
    }
    if (U_FAILURE(status) || !clusters) {
        return std::nullopt;
    }
    std::int32_t boundary = 0;
    for (std::size_t count = 0; count < limit; ++count) {
        const std::int32_t next = clusters->next();
        if (next == icu::BreakIterator::DONE) {
            return utf8.size();
        }
        boundary = next;
    }
    // A UText over UTF-8 reports native (byte) offsets.
    return static_cast<std::size_t>(boundary);
}

} // namespace

bool hasAtMostGraphemeClusters(std::string_view utf8, std::size_t limit) {
    // Without ICU's segmentation data only the byte count is known, and it is over the limit.
    const auto boundary = clusterBoundary(utf8, limit);
    return boundary && *boundary == utf8.size();
}

std::string_view graphemeClusterPrefix(std::string_view utf8, std::size_t limit) {
    if (const auto boundary = clusterBoundary(utf8, limit)) {
        return utf8.substr(0, *boundary);
    }
    std::size_t end = 0;
    for (std::size_t count = 0; count < limit && end < utf8.size(); ++count) {
        ++end;
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return utf8.substr(0, end);
}

} // namespace wexi

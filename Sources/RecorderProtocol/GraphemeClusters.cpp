#include "RecorderProtocol/GraphemeClusters.hpp"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace wexi {
namespace {

struct UTextCloser {
    void operator()(UText* text) const noexcept { utext_close(text); }
};

} // namespace

bool hasAtMostGraphemeClusters(std::string_view utf8, std::size_t limit) {
    // Every cluster holds at least one byte, so text this short needs no segmentation.
    if (utf8.size() <= limit) {
        return true;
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
        // Without ICU's segmentation data only the byte count is known, and it is over the limit.
        return false;
    }
    std::size_t count = 0;
    while (clusters->next() != icu::BreakIterator::DONE) {
        if (++count > limit) {
            return false;
        }
    }
    return true;
}

} // namespace wexi

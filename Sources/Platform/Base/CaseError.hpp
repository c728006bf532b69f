#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

namespace wexi {

// The texts of an error's cases, in case order: the component's fixed sentence for each case, or
// the case's own name where the component has no texts. Specialise it once for each error's
// enumeration, with `static constexpr std::array<const char*, N> texts`.
template <class Kind>
struct CaseErrorTexts;

// The one shape of the errors whose cases map to texts: the case, and its text as what(). A case
// that carries a value (a byte count, the failure beneath it) may give a text made from it.
template <class KindType>
class CaseError : public std::exception {
public:
    using Kind = KindType;

    explicit CaseError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_ ? text_->c_str() : caseText(kind_); }

    static const char* caseText(Kind kind) noexcept {
        // A table shorter than its initialiser list fills up with null texts.
        static_assert(everyCaseHasAText());
        return CaseErrorTexts<Kind>::texts[static_cast<std::size_t>(kind)];
    }

protected:
    CaseError(Kind kind, std::string text)
        : kind_(kind), text_(std::make_shared<const std::string>(std::move(text))) {}

private:
    static constexpr bool everyCaseHasAText() {
        for (const char* text : CaseErrorTexts<Kind>::texts) {
            if (text == nullptr) {
                return false;
            }
        }
        return true;
    }

    Kind kind_;
    // Shared, so that copying an error never throws.
    std::shared_ptr<const std::string> text_;
};

} // namespace wexi

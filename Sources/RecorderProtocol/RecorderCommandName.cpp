/*
 * Maps command text to an enumerator or keeps it as a string, with one variant holding either;
 * decode and encode rest on fromRawValue and rawValue.
 */
#include "RecorderProtocol/RecorderCommandName.hpp"

namespace wexi {

RecorderCommandName RecorderCommandName::unsupported(std::string text) {
    RecorderCommandName name;
    name.value_ = std::move(text);
    return name;
}

RecorderCommandName RecorderCommandName::fromRawValue(std::string_view text) {
    // The `wexi::` qualifier is needed because the member of the same name hides the namespace's
    // template.
    if (const auto named = wexi::fromRawValue<Named>(text)) {
        return *named;
    }
    return unsupported(std::string(text));
}

std::optional<RecorderCommandName::Named> RecorderCommandName::named() const noexcept {
    if (const Named* named = std::get_if<Named>(&value_)) {
        return *named;
    }
    return std::nullopt;
}

std::string_view RecorderCommandName::rawValue() const noexcept {
    if (const Named* named = std::get_if<Named>(&value_)) {
        return wexi::rawValue(*named);
    }
    // This view points into `value_`, so it must not outlive this object.
    return std::get<std::string>(value_);
}

RecorderCommandName RecorderCommandName::decode(const Json& value, const CodingPath& path) {
    return fromRawValue(readStringView(value, path));
}

Json RecorderCommandName::encode(const CodingPath&) const {
    return Json(rawValue());
}

} // namespace wexi

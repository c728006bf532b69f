#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/MarkupColor.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <string_view>

namespace wexi {

/// The stroke widths of markup. A string outside the three fails to read with a plain
/// data-corrupted failure, not the invalid payload.
enum class MarkupWidthPreset { thin, medium, thick };

template <>
struct VocabularyTraits<MarkupWidthPreset> {
    static constexpr std::string_view typeName = "MarkupWidthPreset";
    static constexpr std::array<std::string_view, 3> rawValues = {"thin", "medium", "thick"};
};

/// How an action is drawn: a colour and a width.
struct MarkupStyle {
    MarkupColor color;
    MarkupWidthPreset width;

    MarkupStyle(MarkupColor color_, MarkupWidthPreset width_) noexcept
        : color(color_), width(width_) {}

    /// An object of exactly "color" and "width" (the key test comes before the colour is read).
    static MarkupStyle decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const MarkupStyle&, const MarkupStyle&) = default;
};

} // namespace wexi

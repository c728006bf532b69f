#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace wexi {

/// A closed vocabulary of the host protocol: an enumeration whose wire form is one exact,
/// case-sensitive string per case. Specialise `VocabularyTraits` with `typeName` (for failure
/// texts) and `rawValues` (one string per case, in case order) to make an enumeration one; the
/// readers and writers of JSONReader.hpp and JSONWriter.hpp then handle it.
template <class E>
struct VocabularyTraits;

template <class E>
concept Vocabulary = requires {
    VocabularyTraits<E>::typeName;
    VocabularyTraits<E>::rawValues;
};

/// The wire string of a case.
template <Vocabulary E>
constexpr std::string_view rawValue(E value) noexcept {
    return VocabularyTraits<E>::rawValues[static_cast<std::size_t>(value)];
}

/// The case whose wire string is exactly `raw`, or no value.
template <Vocabulary E>
constexpr std::optional<E> fromRawValue(std::string_view raw) noexcept {
    const auto& raws = VocabularyTraits<E>::rawValues;
    for (std::size_t index = 0; index < raws.size(); ++index) {
        if (raws[index] == raw) {
            return static_cast<E>(index);
        }
    }
    return std::nullopt;
}

} // namespace wexi

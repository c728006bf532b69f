/*
 * Pairs a four-way permission state with its strings, which stand in enumerator order: `denied`
 * has the value 1, and "denied" sits at index 1.
 */
#pragma once

#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <string_view>

namespace wexi {

/// The state of one permission.
enum class PermissionStatus { authorized, denied, notDetermined, restricted };

template <>
struct VocabularyTraits<PermissionStatus> {
    static constexpr std::string_view typeName = "PermissionStatus";
    static constexpr std::array<std::string_view, 4> rawValues = {"authorized", "denied",
                                                                  "notDetermined", "restricted"};
};

} // namespace wexi

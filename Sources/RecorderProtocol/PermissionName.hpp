#pragma once

#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <string_view>

namespace wexi {

/// A permission the host can ask about or request ("permission" of "permissions.request").
enum class PermissionName { screenRecording, microphone, camera };

template <>
struct VocabularyTraits<PermissionName> {
    static constexpr std::string_view typeName = "PermissionName";
    static constexpr std::array<std::string_view, 3> rawValues = {"screenRecording", "microphone",
                                                                  "camera"};
};

} // namespace wexi

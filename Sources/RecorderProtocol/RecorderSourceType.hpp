#pragma once

#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <string_view>

namespace wexi {

/// The kinds of source the recorder lists ("sourceType" of "sources.list", "deviceType" of
/// "devices.changed").
enum class RecorderSourceType { display, window, microphone, camera };

template <>
struct VocabularyTraits<RecorderSourceType> {
    static constexpr std::string_view typeName = "RecorderSourceType";
    static constexpr std::array<std::string_view, 4> rawValues = {"display", "window", "microphone",
                                                                  "camera"};
};

} // namespace wexi

/*
 * Turns an audio source into its text name and back; matching is exact, so any other text gives no
 * value.
 */
#include "RecorderMacCore/Writers/AudioSource.hpp"

namespace wexi {

std::string_view toString(AudioSource source) {
    return source == AudioSource::system ? "system" : "microphone";
}

std::optional<AudioSource> audioSourceFromString(std::string_view text) {
    if (text == "system")
        return AudioSource::system;
    if (text == "microphone")
        return AudioSource::microphone;
    return std::nullopt;
}

} // namespace wexi

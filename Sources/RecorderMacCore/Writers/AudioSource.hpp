#pragma once

#include <optional>
#include <string_view>

namespace wexi {

// Which audio a side file holds; it decides the manifest fields the file is recorded in.
enum class AudioSource { system, microphone };

std::string_view toString(AudioSource source);
std::optional<AudioSource> audioSourceFromString(std::string_view text);

// How a side-file writer treats the source's channels: system audio keeps them all, every
// microphone side file keeps only the first as a one-channel file.
enum class ChannelPolicy { preserve, firstChannelMono };

} // namespace wexi

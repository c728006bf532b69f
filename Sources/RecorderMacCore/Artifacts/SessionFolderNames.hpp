#pragma once

#include <string_view>

// The names that the finalisation gives files of its own in a session folder. They live beside
// the store, which must refuse a manifest that names one of them as an artifact: the finalisation
// would write over such a file, or delete it, as its own.
namespace wexi::sessionFolderNames {

// The finished recording.
inline constexpr std::string_view finalRecording = "recording-final.mp4";
// The recording before it is verified and published.
inline constexpr std::string_view stagedRecording = "recording-staged.mp4";
// The side files mixed after the stop.
inline constexpr std::string_view mixedAudio = "mixed-audio.m4a";
// The mix made while recording, the file while it is written, and what it covers.
inline constexpr std::string_view premixedAudio = "premixed-audio.caf";
inline constexpr std::string_view partialPremixedAudio = "premixed-audio.partial";
inline constexpr std::string_view premixRecord = "premixed-audio.json";

} // namespace wexi::sessionFolderNames

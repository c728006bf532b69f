#pragma once

#include "RecorderMacCore/Capture/Contract/MicrophoneCapturing.hpp"
#include "WexiRecorderMac/Devices/PulseAudioDevices.hpp"
#include "WexiRecorderMac/Devices/X11ScreenCapture.hpp"
#include "WexiRecorderMac/Devices/X11SourceLoader.hpp"

namespace wexi {

// What a screen recording takes from the sound server: microphone captures, the default
// output's sound as system audio, and the microphones for the source catalogue.
MicrophoneCaptureFactory makeMicrophoneCaptureFactory(const PulseAudio& audio);
SystemAudioStreamFactory makeSystemAudioStreamFactory(const PulseAudio& audio);
X11SourceLoader::MicrophoneLister microphoneLister(const PulseAudio& audio);

} // namespace wexi

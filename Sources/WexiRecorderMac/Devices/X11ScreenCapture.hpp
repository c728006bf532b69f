#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Capture/ScreenCapturing.hpp"

#include <functional>
#include <memory>
#include <string>

namespace wexi {

class X11SourceLister;

// Delivers a recording's system audio: PCM buffers on the capture clock, from start() until
// stop() returns. A source that fails while running reports it through the end handler.
class SystemAudioStreaming {
public:
    using BufferHandler = std::function<void(AudioSampleBuffer buffer)>;
    using EndHandler = std::function<void(const std::string& reason)>;

    virtual ~SystemAudioStreaming() = default;
    virtual void start(BufferHandler onBuffer, EndHandler onEnd) = 0;
    virtual void stop() noexcept = 0;
};

// Makes the system-audio source of one recording, at the configured rate and channel count.
using SystemAudioStreamFactory = std::function<std::unique_ptr<SystemAudioStreaming>(
    const ScreenStreamConfiguration& configuration)>;

// The screen capture of an X display: its RandR monitors and top-level windows as shareable
// content, and streams that grab frames with the host's windows left out, with system audio
// from a stream of its own beside them.
class X11ScreenCapture final : public ScreenCapturing {
public:
    // The X display (empty: $DISPLAY).
    X11ScreenCapture(std::string displayName, SystemAudioStreamFactory makeSystemAudio);
    ~X11ScreenCapture() override;

    ShareableContent shareableContent() override;
    // Every running process: a stream tells each window's process by itself, frame by frame.
    bool knowsApplicationProcess(std::int32_t processId) override;
    std::shared_ptr<ScreenCaptureStream> makeStream(const DisplayContentFilter& filter,
                                                    const ScreenStreamConfiguration& config,
                                                    ScreenCaptureStreamOutput output) override;

private:
    const std::string displayName_;
    const SystemAudioStreamFactory makeSystemAudio_;
    // The lister holds one connection and is used by one thread at a time.
    Mutex listerMutex_;
    const std::unique_ptr<X11SourceLister> lister_ WEXI_PT_GUARDED_BY(listerMutex_);
};

} // namespace wexi

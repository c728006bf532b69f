#pragma once

namespace wexi {

enum class RecordingAudioDisposition { write, writeSilence, drop };

// The per-buffer rule for microphone audio: paused drops, muted keeps the length as silence.
// Read and written only on its microphone capture's delivery queue.
struct RecordingAudioGate {
    bool inputEnabled = true;

    explicit RecordingAudioGate(bool enabled) : inputEnabled(enabled) {}

    RecordingAudioDisposition sampleDisposition() const {
        if (sessionPaused_)
            return RecordingAudioDisposition::drop;
        return inputEnabled ? RecordingAudioDisposition::write
                            : RecordingAudioDisposition::writeSilence;
    }

    bool sessionPaused() const { return sessionPaused_; }
    void setInputEnabled(bool enabled) { inputEnabled = enabled; }
    void setSessionPaused(bool paused) { sessionPaused_ = paused; }

private:
    bool sessionPaused_ = false;
};

} // namespace wexi

#pragma once

#include "Platform/Media/EncodedAudioStream.hpp"

#include <filesystem>

namespace wexi {

// The packets of a file's first audio track, copied as they are (no decoding), from the track's
// start up to a limit: packets that begin at or after limitSeconds are left out.
class AudioFilePackets : public EncodedAudioStream {
public:
    // Throws FFmpegError; a file without an audio track opens with hasAudioTrack() false.
    AudioFilePackets(const std::filesystem::path& path, double limitSeconds);

    bool hasAudioTrack() const { return streamIndex_ >= 0; }
    const AVCodecParameters& parameters() const override;
    AVRational timeBase() const override;
    bool nextPacket(AVPacket& packet) override;

private:
    InputFormatContextHandle input_;
    int streamIndex_ = -1;
    std::int64_t limit_ = 0;
    bool ended_ = false;
};

} // namespace wexi

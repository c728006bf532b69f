#pragma once

#include "Platform/Media/EncodedAudioStream.hpp"
#include "Platform/Media/MediaInputFile.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace wexi {

// The packets of a file's first audio track, copied as they are (no decoding), in a range of
// times. Packets that are not whole (the file was cut short) end the track.
class AudioFilePackets : public EncodedAudioStream {
public:
    struct Selection {
        // Packets whose time (in the track's time base) lies in [from, to); an absent bound is
        // open.
        std::optional<std::int64_t> from;
        std::optional<std::int64_t> to;
        // Taken off every time handed out.
        std::int64_t shift = 0;
        // Given to packets that state no duration of their own; 0 leaves them as they are.
        std::int64_t packetDuration = 0;
    };

    // A CAF file of AAC-LC whose packets can be copied into another container as they are:
    // whole, with a packet table that says how much priming comes first.
    struct CopyableAAC {
        int sampleRate = 0;
        std::int64_t framesPerPacket = 0;
        std::int64_t packetCount = 0;
        std::int64_t primingFrames = 0;
        std::int64_t validFrames = 0;
    };
    // Absent for any other file. Throws FFmpegError when the file cannot be opened.
    static std::optional<CopyableAAC> copyableAAC(const std::filesystem::path& path);

    // Throws FFmpegError; a file without an audio track opens with hasAudioTrack() false.
    AudioFilePackets(const std::filesystem::path& path, const Selection& selection);
    // Packets that begin at or after limitSeconds are left out.
    AudioFilePackets(const std::filesystem::path& path, double limitSeconds);

    bool hasAudioTrack() const { return streamIndex_ >= 0; }
    const AVCodecParameters& parameters() const override;
    AVRational timeBase() const override;
    bool nextPacket(AVPacket& packet) override;

private:
    std::unique_ptr<MediaInputFile> input_;
    int streamIndex_ = -1;
    Selection selection_;
    bool ended_ = false;
};

} // namespace wexi

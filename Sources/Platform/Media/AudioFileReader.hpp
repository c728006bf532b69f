#pragma once

#include "Platform/Media/FFmpegHandles.hpp"
#include "Platform/Media/MediaInputFile.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace wexi {

// Decodes the first audio track of a file into planar float samples at a chosen rate, in order,
// from the track's first real sample: the encoder's priming is removed (from the CAF packet
// table, or by FFmpeg from an MP4 edit list) and the padding after the last real sample is cut
// off. A file cut short gives its whole packets and ends there; a CAF file of AAC whose writer
// never wrote its packet table is decoded as one run of packets up to the first one that is not
// whole. Not thread-safe.
class AudioFileReader {
public:
    // Opens the file. Throws FFmpegError when it cannot be opened (a FIFO or device among them)
    // or decoded; a file without an audio track opens and reports hasAudioTrack() false.
    AudioFileReader(const std::filesystem::path& path, int outputSampleRate);
    ~AudioFileReader();

    bool hasAudioTrack() const { return streamIndex_ >= 0; }
    int channels() const { return channels_; }
    int sampleRate() const { return outputSampleRate_; }
    // The track's length in output samples as its header states it; absent when the header does
    // not say, or the file is not whole and so the header cannot be believed.
    std::optional<std::int64_t> lengthFrames() const { return lengthFrames_; }
    // Decodes what is left and returns how many output samples it held. Throws FFmpegError.
    std::int64_t readToEnd();

    // Discards the next frames samples (fewer at the end of the track).
    void skip(std::int64_t frames);
    // Fills up to frames samples of each channel plane, starting at offset; returns how many
    // it gave, 0 at the end of the track. Throws FFmpegError on a decoding failure.
    int read(std::vector<std::vector<float>>& planes, int offset, int frames);

private:
    // Decodes until pending samples exist or the track ends; false at the end.
    bool fill();
    void appendDecoded(const AVFrame& frame);

    // Reads the next packet of the track into packet_; false at the end of what can be used.
    bool readPacket();

    std::unique_ptr<MediaInputFile> input_;
    CodecContextHandle decoder_;
    SwrContextHandle resampler_;
    PacketHandle packet_;
    FrameHandle frame_;
    int streamIndex_ = -1;
    int channels_ = 0;
    int inputSampleRate_ = 0;
    int outputSampleRate_;
    std::optional<std::int64_t> lengthFrames_;
    // Input samples still to drop at the start, and how many real input samples remain
    // (absent: all that the decoder gives).
    std::int64_t primingToDrop_ = 0;
    std::optional<std::int64_t> inputSamplesLeft_;
    bool decoderDrained_ = false;
    bool inputEnded_ = false;
    // The file is not whole: a read error is its end. Recovering: a packet that does not decode
    // is the end (the one run of packets ends in the one the writer did not finish).
    bool cutShort_ = false;
    bool recovering_ = false;
    // Linear PCM: a packet cut short still holds whole samples of this many bytes.
    int pcmBlockAlign_ = 0;
    // Decoded samples not handed out yet, one vector a channel, from pendingOffset_.
    std::vector<std::vector<float>> pending_;
    std::size_t pendingOffset_ = 0;
};

} // namespace wexi

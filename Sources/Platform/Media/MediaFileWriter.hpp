#pragma once

#include "Platform/Media/FFmpegHandles.hpp"

#include <filesystem>

namespace wexi {

// A whole (not fragmented) media file written by one FFmpeg muxer: streams are added from codec
// parameters, packets are interleaved by FFmpeg, the index goes at the end. A failed or
// abandoned file is left as it stands for the caller to remove. Not thread-safe.
class MediaFileWriter {
public:
    // formatName: FFmpeg's muxer name ("mp4", "ipod" for M4A). Nothing is created on disk until
    // start(). Throws FFmpegError.
    MediaFileWriter(std::filesystem::path path, const char* formatName);

    // Returns the stream's index. Throws FFmpegError.
    int addStream(const AVCodecParameters& parameters, AVRational timeBase);
    AVStream& stream(int index) { return *context_->streams[index]; }
    // Creates the file and writes its header with the muxer's options. Throws FFmpegError.
    void start(FFmpegOptions* options = nullptr);
    // packet's times are in timeBase. Throws FFmpegError.
    void write(int stream, AVPacket& packet, AVRational timeBase);
    // Writes the index and closes the file; a write error anywhere on the way is thrown.
    void finish();

private:
    std::filesystem::path path_;
    OutputFormatContextHandle context_;
};

} // namespace wexi

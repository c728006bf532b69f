#pragma once

#include "Platform/Media/FFmpegHandles.hpp"

#include <filesystem>

namespace wexi {

// FFmpeg's MP4 muxer writing a fragmented file: an empty moov first, then one fragment for each
// video key frame, flushed to the file as it is cut. A process killed mid-recording therefore
// leaves a file that readers can play up to its last whole fragment. Not thread-safe.
class MP4Muxer {
public:
    // Nothing is created on disk until start().
    explicit MP4Muxer(std::filesystem::path path);

    // Adds a stream with the parameters of an opened encoder; returns its index.
    int addStream(const AVCodecContext& encoder);
    // Creates the file and writes its header. Throws FFmpegError.
    void start();
    // packet's times are in timeBase; a video key frame flushes the fragment it closed.
    void writePacket(int stream, AVPacket& packet, AVRational timeBase);
    // Writes the last fragment and the index, and closes the file. Throws FFmpegError, after
    // abandoning the file.
    void finish();
    // Closes the file without writing anything more, cut back to its last whole fragment so
    // that a failed write leaves nothing half-written behind.
    void abandon();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    OutputFormatContextHandle context_;
    bool started_ = false;
    // Bytes of the file that hold the header and whole fragments only.
    std::int64_t wholeSize_ = 0;
};

} // namespace wexi

#pragma once

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Media/FFmpegHandles.hpp"

#include <filesystem>
#include <optional>

namespace wexi {

// FFmpeg's MP4 muxer writing a fragmented file: an empty moov first, then a fragment at each video
// key frame and at least every quarter second (or when the owner cuts one), handed to the file
// system as it is cut and synced to the disk every few seconds. A process killed mid-recording
// therefore leaves a file that readers can play up to its last whole fragment, a fraction of a
// second short; a power cut loses at most about five seconds. Not thread-safe.
class MP4Muxer {
public:
    // Nothing is created on disk until start().
    explicit MP4Muxer(std::filesystem::path path);

    // Adds a stream with the parameters of an opened encoder; returns its index.
    int addStream(const AVCodecContext& encoder);
    // Creates the file and writes its header. Throws FFmpegError.
    void start();
    // packet's times are in timeBase; a fragment that the packet closed is handed to the file
    // system at once.
    void writePacket(int stream, AVPacket& packet, AVRational timeBase);
    // Cuts the fragment in progress now and hands it to the file system; nothing happens when
    // it holds no packet. Throws FFmpegError.
    void cutFragment();
    // Writes the last fragment and the index, and closes the file. Throws FFmpegError, after
    // abandoning the file.
    void finish();
    // Closes the file without writing anything more, cut back to its last whole fragment so
    // that a failed write leaves nothing half-written behind.
    void abandon();

    const std::filesystem::path& path() const { return path_; }

private:
    // A fragment was written to the I/O buffer: into the file with it, and to the disk when due
    // (seconds: the recording time of the packet that cut it, when known).
    void handOffFragment(std::optional<double> seconds);

    std::filesystem::path path_;
    OutputFormatContextHandle context_;
    bool started_ = false;
    // Bytes of the file that hold the header and whole fragments only.
    std::int64_t wholeSize_ = 0;
    // Syncs the file's data, whoever wrote it; opened once the file exists.
    posix::UniqueFd syncDescriptor_;
    // Recording time (seconds) of the packet that cut the last synced fragment.
    std::optional<double> lastSyncSeconds_;
};

} // namespace wexi

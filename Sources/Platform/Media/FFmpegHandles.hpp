#pragma once

#include "Platform/Base/MediaTime.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace wexi {

// FFmpeg's description of an AVERROR code ("No space left on device", "Invalid argument").
std::string ffmpegErrorText(int code);

// A failed FFmpeg call: the step that failed and FFmpeg's description of the code.
class FFmpegError : public std::runtime_error {
public:
    FFmpegError(const std::string& step, int code);

    int code() const { return code_; }
    // FFmpeg's text for the code alone, without the step.
    const std::string& description() const { return description_; }

private:
    int code_;
    std::string description_;
};

// FFmpeg logs to standard error by default, which belongs to the host protocol's diagnostics:
// its warnings and errors go to the system log instead, everything quieter is dropped. Called
// by every component that opens an FFmpeg codec or file; only the first call does anything.
void routeFFmpegLogsToSystemLog();

// A time in a stream's time base as a media time; invalid for AV_NOPTS_VALUE or a base that is
// not a time.
MediaTime mediaTimeInBase(std::int64_t value, AVRational timeBase);

// Throws FFmpegError when an FFmpeg call returned a negative code; returns the code otherwise.
int checkFFmpeg(int code, const char* step);

// Writes the container's trailer and pushes what is still buffered to the file. A write that
// failed earlier is kept by the file's I/O context and may not come back from the trailer call,
// so it is checked here too. The file stays open: the caller decides what a failure leaves.
void writeTrailer(AVFormatContext& context, const char* trailerStep, const char* writeStep);

// Options handed to an FFmpeg open call (muxer or codec), freed with the holder.
class FFmpegOptions {
public:
    FFmpegOptions() = default;
    ~FFmpegOptions() { av_dict_free(&dictionary_); }
    FFmpegOptions(const FFmpegOptions&) = delete;
    FFmpegOptions& operator=(const FFmpegOptions&) = delete;
    void set(const char* key, const char* value) { av_dict_set(&dictionary_, key, value, 0); }
    AVDictionary** get() { return &dictionary_; }

private:
    AVDictionary* dictionary_ = nullptr;
};

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsContextDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct SwrContextDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct AudioFifoDeleter {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
// An output format context together with the file it opened, closed in the right order.
struct OutputFormatContextDeleter {
    void operator()(AVFormatContext* context) const;
};
struct InputFormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

using CodecContextHandle = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FrameHandle = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketHandle = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsContextHandle = std::unique_ptr<SwsContext, SwsContextDeleter>;
using SwrContextHandle = std::unique_ptr<SwrContext, SwrContextDeleter>;
using AudioFifoHandle = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using OutputFormatContextHandle = std::unique_ptr<AVFormatContext, OutputFormatContextDeleter>;
using InputFormatContextHandle = std::unique_ptr<AVFormatContext, InputFormatContextDeleter>;

FrameHandle makeFrame();
PacketHandle makePacket();

using PacketSink = std::function<void(AVPacket& packet)>;

// Hands every packet the encoder has ready to sink; stops when it needs more input or is done.
void receivePackets(AVCodecContext& encoder, AVPacket& packet, const PacketSink& sink);
// Tells the encoder that no more input comes and hands out what it still holds.
void flushEncoder(AVCodecContext& encoder, AVPacket& packet, const PacketSink& sink);

} // namespace wexi

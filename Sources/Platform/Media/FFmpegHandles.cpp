/*
 * Adapts FFmpeg's C conventions to the rest of the program. Negative return codes become
 * FFmpegError, failed allocations become std::bad_alloc, and log lines reach the system log once
 * the routing call has run. The encoder helpers share one packet supplied by the caller:
 * receivePackets fills it, lends it to the sink and clears it for the next round, and flushEncoder
 * runs the same loop after signalling the end of input.
 */
#include "Platform/Media/FFmpegHandles.hpp"

#include "Platform/Base/Log.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <new>

namespace wexi {

std::string ffmpegErrorText(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    if (av_strerror(code, text.data(), text.size()) < 0) {
        return "FFmpeg error " + std::to_string(code);
    }
    return text.data();
}

FFmpegError::FFmpegError(const std::string& step, int code)
    : std::runtime_error(step + ": " + ffmpegErrorText(code)), code_(code),
      description_(ffmpegErrorText(code)) {}

void routeFFmpegLogsToSystemLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback([](void* context, int level, const char* format, va_list arguments) {
            if (level > av_log_get_level())
                return;
            std::array<char, 1024> line{};
            // Starts at 1 on every call, so each message is printed with its context's prefix and
            // logging threads share no state here.
            int prefixed = 1;
            av_log_format_line2(context, level, format, arguments, line.data(),
                                static_cast<int>(line.size()), &prefixed);
            std::string_view text(line.data());
            while (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
            if (!text.empty())
                logLine("[FFmpeg] ", text);
        });
    });
}

int checkFFmpeg(int code, const char* step) {
    if (code < 0)
        throw FFmpegError(step, code);
    return code;
}

void writeTrailer(AVFormatContext& context, const char* trailerStep, const char* writeStep) {
    checkFFmpeg(av_write_trailer(&context), trailerStep);
    // The flush returns nothing; a failure while it empties the buffer shows up in pb->error, so
    // the check has to come after it.
    avio_flush(context.pb);
    checkFFmpeg(context.pb->error, writeStep);
}

void OutputFormatContextDeleter::operator()(AVFormatContext* context) const {
    // The file is reached through the context and must be closed before the context is freed.
    // AVFMT_NOFILE formats do their own I/O.
    if (context->pb && !(context->oformat->flags & AVFMT_NOFILE))
        avio_closep(&context->pb);
    avformat_free_context(context);
}

MediaTime mediaTimeInBase(std::int64_t value, AVRational timeBase) {
    if (value == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0)
        return MediaTime::invalid();
    // time_base num is 1 for every container we read; keep exactness when it is not.
    if (timeBase.num == 1)
        return MediaTime::make(value, timeBase.den);
    // For example, value 3 in base 1001/30000 is 0.1001 s, stated at a scale of 90000.
    return MediaTime::seconds(static_cast<double>(value) * av_q2d(timeBase), 90'000);
}

FrameHandle makeFrame() {
    FrameHandle frame(av_frame_alloc());
    if (!frame)
        throw std::bad_alloc();
    return frame;
}

PacketHandle makePacket() {
    PacketHandle packet(av_packet_alloc());
    if (!packet)
        throw std::bad_alloc();
    return packet;
}

void receivePackets(AVCodecContext& encoder, AVPacket& packet, const PacketSink& sink) {
    while (true) {
        const int received = avcodec_receive_packet(&encoder, &packet);
        // Both codes are negative but normal here, so they must be caught before checkFFmpeg would
        // throw.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return;
        checkFFmpeg(received, "receive encoded packet");
        sink(packet);
        // The sink merely borrows the packet: whatever it wants to keep it must move or reference
        // before returning.
        av_packet_unref(&packet);
    }
}

void flushEncoder(AVCodecContext& encoder, AVPacket& packet, const PacketSink& sink) {
    const int sent = avcodec_send_frame(&encoder, nullptr);
    // AVERROR_EOF means the encoder was flushed before; the drain below then simply finds the end.
    if (sent < 0 && sent != AVERROR_EOF)
        checkFFmpeg(sent, "flush encoder");
    receivePackets(encoder, packet, sink);
}

} // namespace wexi

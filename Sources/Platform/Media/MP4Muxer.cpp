#include "Platform/Media/MP4Muxer.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <unistd.h>

namespace wexi {

MP4Muxer::MP4Muxer(std::filesystem::path path) : path_(std::move(path)) {
    routeFFmpegLogsToSystemLog();
    AVFormatContext* raw = nullptr;
    checkFFmpeg(avformat_alloc_output_context2(&raw, nullptr, "mp4", path_.c_str()),
                "create MP4 muxer");
    context_.reset(raw);
}

int MP4Muxer::addStream(const AVCodecContext& encoder) {
    AVStream* stream = avformat_new_stream(context_.get(), nullptr);
    if (!stream)
        throw FFmpegError("add MP4 stream", AVERROR(ENOMEM));
    checkFFmpeg(avcodec_parameters_from_context(stream->codecpar, &encoder),
                "MP4 stream parameters");
    stream->time_base = encoder.time_base;
    return stream->index;
}

void MP4Muxer::start() {
    checkFFmpeg(avio_open(&context_->pb, path_.c_str(), AVIO_FLAG_WRITE), "create MP4 file");
    FFmpegOptions options;
    options.set("movflags", "frag_keyframe+empty_moov+default_base_moof");
    started_ = true;
    try {
        checkFFmpeg(avformat_write_header(context_.get(), options.get()), "write MP4 header");
        avio_flush(context_->pb);
        checkFFmpeg(context_->pb->error, "write MP4 header");
    } catch (const FFmpegError&) {
        // A file without its header is of no use to anyone.
        abandon();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        throw;
    }
    wholeSize_ = avio_tell(context_->pb);
}

void MP4Muxer::writePacket(int stream, AVPacket& packet, AVRational timeBase) {
    packet.stream_index = stream;
    av_packet_rescale_ts(&packet, timeBase, context_->streams[stream]->time_base);
    const bool cutsFragment = (packet.flags & AV_PKT_FLAG_KEY) &&
                              context_->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    checkFFmpeg(av_write_frame(context_.get(), &packet), "write MP4 packet");
    if (cutsFragment) {
        // The muxer wrote the fragment that this key frame closed; push it out of the I/O
        // buffer so that it is on disk even if the process dies next.
        avio_flush(context_->pb);
        checkFFmpeg(context_->pb->error, "write MP4 fragment");
        wholeSize_ = avio_tell(context_->pb);
    }
}

void MP4Muxer::finish() {
    if (!started_)
        return;
    try {
        writeTrailer(*context_, "write MP4 trailer", "write MP4 file");
    } catch (const FFmpegError&) {
        abandon();
        throw;
    }
    started_ = false;
    checkFFmpeg(avio_closep(&context_->pb), "close MP4 file");
}

void MP4Muxer::abandon() {
    if (!context_->pb)
        return;
    avio_closep(&context_->pb);
    if (started_) {
        started_ = false;
        // Best effort: a file that cannot be cut keeps its partial fragment.
        if (::truncate(path_.c_str(), wholeSize_) != 0)
            return;
    }
}

} // namespace wexi

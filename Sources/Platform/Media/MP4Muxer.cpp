#include "Platform/Media/MP4Muxer.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <unistd.h>

namespace wexi {

namespace {

// Fragments are cut at least this often (microseconds). With the picture the encoder holds and
// the one being encoded on top, a killed recording then loses less than half a second.
constexpr const char* fragmentDuration = "250000";
// Whole fragments reach the disk at least this often (seconds of recording); with a fragment in
// progress, a power cut loses at most about five seconds.
constexpr double syncInterval = 4.0;

} // namespace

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
    options.set("frag_duration", fragmentDuration);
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
    syncDescriptor_ = posix::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

void MP4Muxer::writePacket(int stream, AVPacket& packet, AVRational timeBase) {
    packet.stream_index = stream;
    av_packet_rescale_ts(&packet, timeBase, context_->streams[stream]->time_base);
    // A fragment's samples wait in the muxer's memory until it is cut: the file only grows when
    // a whole fragment is written.
    const std::int64_t before = avio_tell(context_->pb);
    const AVRational streamBase = context_->streams[stream]->time_base;
    const std::int64_t time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    checkFFmpeg(av_write_frame(context_.get(), &packet), "write MP4 packet");
    if (avio_tell(context_->pb) == before)
        return;
    handOffFragment(time == AV_NOPTS_VALUE
                        ? std::nullopt
                        : std::optional(static_cast<double>(time) * av_q2d(streamBase)));
}

void MP4Muxer::cutFragment() {
    if (!started_)
        return;
    const std::int64_t before = avio_tell(context_->pb);
    // A packet of none cuts the fragment in progress; with nothing in it, nothing is written.
    checkFFmpeg(av_write_frame(context_.get(), nullptr), "cut MP4 fragment");
    if (avio_tell(context_->pb) != before)
        handOffFragment(std::nullopt);
}

void MP4Muxer::handOffFragment(std::optional<double> seconds) {
    // Out of the I/O buffer, so that it is in the file even if the process dies next.
    avio_flush(context_->pb);
    checkFFmpeg(context_->pb->error, "write MP4 fragment");
    wholeSize_ = avio_tell(context_->pb);
    if (!syncDescriptor_ || !seconds)
        return;
    if (!lastSyncSeconds_) {
        lastSyncSeconds_ = *seconds;
    } else if (*seconds - *lastSyncSeconds_ >= syncInterval) {
        // Any descriptor of the file syncs what every other one wrote. A failure here is not
        // the recording's: the data is in the file, only not yet on the disk.
        ::fdatasync(syncDescriptor_.get());
        lastSyncSeconds_ = *seconds;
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
    syncDescriptor_ = posix::UniqueFd();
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

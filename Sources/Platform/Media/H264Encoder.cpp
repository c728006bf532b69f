#include "Platform/Media/H264Encoder.hpp"

#include "Platform/Media/BGRAToNV12.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <thread>

namespace wexi {

namespace {

int evenAtLeastTwo(int value) {
    return std::max(2, value - value % 2);
}

// One thread a core, at most three. Each thread cuts every picture into one more slice and
// wakes once more a frame; beyond three, a 1080p screen at 30 frames a second is encoded no
// sooner in any way that matters, while the threads' waking, their lookahead workers and the
// reference pictures each one keeps cost a fifth more processor time and memory. Fewer slices
// also leave the picture as good or slightly better at the same bit rate.
int automaticThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 3u));
}

AVPixelFormat ffmpegFormat(PixelFormat format) {
    return format == PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
}

} // namespace

H264Encoder::H264Encoder(const H264EncoderSettings& settings) {
    routeFFmpegLogsToSystemLog();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        throw FFmpegError("libx264 encoder", AVERROR_ENCODER_NOT_FOUND);
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_)
        throw FFmpegError("libx264 context", AVERROR(ENOMEM));

    AVCodecContext& c = *context_;
    c.width = evenAtLeastTwo(settings.width);
    c.height = evenAtLeastTwo(settings.height);
    // libx264 keeps its pictures as NV12: pictures handed over in that layout are not
    // rearranged again.
    c.pix_fmt = AV_PIX_FMT_NV12;
    c.time_base = timeBase;
    c.framerate = AVRational{settings.frameRate, 1};
    c.gop_size = settings.maxKeyFrameInterval;
    c.max_b_frames = 0;
    c.bit_rate = settings.averageBitRate;
    c.rc_max_rate = settings.averageBitRate;
    // Two seconds of buffer: screen content changes in bursts and must not starve the next
    // key frame.
    c.rc_buffer_size =
        static_cast<int>(std::min<std::int64_t>(settings.averageBitRate * 2, INT32_MAX));
    c.thread_count = settings.threads > 0 ? settings.threads : automaticThreadCount();
    c.color_primaries = AVCOL_PRI_BT709;
    c.color_trc = AVCOL_TRC_BT709;
    c.colorspace = AVCOL_SPC_BT709;
    c.color_range = AVCOL_RANGE_MPEG;
    c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c.priv_data, "preset", settings.preset.c_str(), 0);
    av_opt_set(c.priv_data, "profile", "high", 0);
    // Threads share each frame (slices) instead of holding a frame each, and there is no
    // lookahead: a picture leaves the encoder as soon as the next one comes in (it waits for that
    // one only to learn its own length), so it reaches the file, and survives a crash, with the
    // next fragment. Frames held in the encoder count in time when a busy machine captures fewer
    // of them: the ten that a lookahead holds could be seconds of a recording, and a pause or the
    // end of the source could not hand them to the file system without ending the stream. The
    // macroblock tree needs the lookahead and goes with it.
    av_opt_set(c.priv_data, "x264-params", "sliced-threads=1:sync-lookahead=0:rc-lookahead=0", 0);
    checkFFmpeg(avcodec_open2(&c, codec, nullptr), "open libx264");

    picture_ = makeFrame();
    picture_->format = c.pix_fmt;
    picture_->width = c.width;
    picture_->height = c.height;
    picture_->color_primaries = c.color_primaries;
    picture_->color_trc = c.color_trc;
    picture_->colorspace = c.colorspace;
    picture_->color_range = c.color_range;
    checkFFmpeg(av_frame_get_buffer(picture_.get(), 0), "allocate encoder picture");
    packet_ = makePacket();
}

void H264Encoder::convert(const PixelBuffer& pixels) {
    checkFFmpeg(av_frame_make_writable(picture_.get()), "make encoder picture writable");
    const bool sameSize = pixels.width() == context_->width && pixels.height() == context_->height;
    if (sameSize && pixels.format() == PixelFormat::bgra) {
        convertBGRAToNV12(pixels.plane(0), pixels.stride(0), pixels.width(), pixels.height(),
                          picture_->data[0], picture_->linesize[0], picture_->data[1],
                          picture_->linesize[1]);
        return;
    }
    if (sameSize && pixels.format() == PixelFormat::nv12 && pixels.range() == YCbCrRange::video) {
        for (int plane = 0; plane < 2; ++plane) {
            av_image_copy_plane(picture_->data[plane], picture_->linesize[plane],
                                pixels.plane(plane), pixels.stride(plane), pixels.width(),
                                pixels.planeHeight(plane));
        }
        return;
    }
    if (!scaler_ || scalerFormat_ != pixels.format() || scalerWidth_ != pixels.width() ||
        scalerHeight_ != pixels.height()) {
        scaler_.reset(sws_getContext(pixels.width(), pixels.height(), ffmpegFormat(pixels.format()),
                                     context_->width, context_->height, AV_PIX_FMT_NV12,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_)
            throw FFmpegError("create picture converter", AVERROR(EINVAL));
        // Screen pixels are full-range RGB; the stream is tagged BT.709 limited range, so the
        // matrix must be BT.709 too (swscale defaults to BT.601).
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        const bool fromRGB = pixels.format() == PixelFormat::bgra;
        sws_setColorspaceDetails(scaler_.get(), bt709, fromRGB ? 1 : 0, bt709, 0, 0, 1 << 16,
                                 1 << 16);
        scalerFormat_ = pixels.format();
        scalerWidth_ = pixels.width();
        scalerHeight_ = pixels.height();
    }
    const std::uint8_t* sourcePlanes[2] = {pixels.plane(0),
                                           pixels.planeCount() > 1 ? pixels.plane(1) : nullptr};
    const int sourceStrides[2] = {pixels.stride(0), pixels.planeCount() > 1 ? pixels.stride(1) : 0};
    sws_scale(scaler_.get(), sourcePlanes, sourceStrides, 0, pixels.height(), picture_->data,
              picture_->linesize);
}

void H264Encoder::encode(const PixelBuffer& pixels, std::int64_t pts, const PacketSink& sink) {
    convert(pixels);
    picture_->pts = pts;
    checkFFmpeg(avcodec_send_frame(context_.get(), picture_.get()), "encode picture");
    receivePackets(*context_, *packet_, sink);
}

void H264Encoder::flush(const PacketSink& sink) {
    flushEncoder(*context_, *packet_, sink);
}

} // namespace wexi

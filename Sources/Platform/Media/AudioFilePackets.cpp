#include "Platform/Media/AudioFilePackets.hpp"

#include <cmath>

namespace wexi {

AudioFilePackets::AudioFilePackets(const std::filesystem::path& path, double limitSeconds) {
    AVFormatContext* raw = nullptr;
    checkFFmpeg(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), "open audio file");
    input_.reset(raw);
    for (unsigned index = 0; index < input_->nb_streams; ++index) {
        if (streamIndex_ < 0 && input_->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            streamIndex_ = static_cast<int>(index);
        else
            input_->streams[index]->discard = AVDISCARD_ALL;
    }
    if (streamIndex_ >= 0) {
        const AVRational base = timeBase();
        limit_ = std::isfinite(limitSeconds) && limitSeconds > 0
                     ? static_cast<std::int64_t>(std::llround(limitSeconds * base.den / base.num))
                     : 0;
    }
}

const AVCodecParameters& AudioFilePackets::parameters() const {
    return *input_->streams[streamIndex_]->codecpar;
}

AVRational AudioFilePackets::timeBase() const {
    return input_->streams[streamIndex_]->time_base;
}

bool AudioFilePackets::nextPacket(AVPacket& packet) {
    while (!ended_) {
        av_packet_unref(&packet);
        const int result = av_read_frame(input_.get(), &packet);
        if (result == AVERROR_EOF) {
            ended_ = true;
            break;
        }
        checkFFmpeg(result, "read audio packet");
        if (packet.stream_index != streamIndex_)
            continue;
        if (packet.pts != AV_NOPTS_VALUE && packet.pts >= limit_) {
            ended_ = true;
            break;
        }
        return true;
    }
    av_packet_unref(&packet);
    return false;
}

} // namespace wexi

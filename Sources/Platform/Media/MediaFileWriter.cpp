/*
 * Puts already encoded packets into a new container through FFmpeg. The constructor picks the
 * muxer, addStream() describes each stream, start() opens the file and writes the header, write()
 * passes packets on, and finish() writes the index and closes. That order matters: the header
 * describes the streams added before it, and write() relies on the I/O context that start() opens.
 */
#include "Platform/Media/MediaFileWriter.hpp"

namespace wexi {

MediaFileWriter::MediaFileWriter(std::filesystem::path path, const char* formatName)
    : path_(std::move(path)) {
    AVFormatContext* raw = nullptr;
    checkFFmpeg(avformat_alloc_output_context2(&raw, nullptr, formatName, path_.c_str()),
                "create muxer");
    context_.reset(raw);
}

int MediaFileWriter::addStream(const AVCodecParameters& parameters, AVRational timeBase) {
    AVStream* stream = avformat_new_stream(context_.get(), nullptr);
    if (!stream)
        throw FFmpegError("add stream", AVERROR(ENOMEM));
    checkFFmpeg(avcodec_parameters_copy(stream->codecpar, &parameters), "stream parameters");
    // The tag of the source container may not suit this one; let the muxer choose.
    stream->codecpar->codec_tag = 0;
    stream->time_base = timeBase;
    return stream->index;
}

void MediaFileWriter::start(FFmpegOptions* options) {
    checkFFmpeg(avio_open(&context_->pb, path_.c_str(), AVIO_FLAG_WRITE), "create media file");
    checkFFmpeg(avformat_write_header(context_.get(), options ? options->get() : nullptr),
                "write media header");
}

void MediaFileWriter::write(int stream, AVPacket& packet, AVRational timeBase) {
    packet.stream_index = stream;
    packet.pos = -1;
    // Writing the header may have replaced the time base given to addStream(), so the stream's
    // present one is used: 1024 ticks of 1/48000 become 1920 of 1/90000.
    av_packet_rescale_ts(&packet, timeBase, context_->streams[stream]->time_base);
    checkFFmpeg(av_interleaved_write_frame(context_.get(), &packet), "write media packet");
    // Output is buffered, so a failed disk write may show only in the I/O context.
    if (context_->pb->error < 0)
        checkFFmpeg(context_->pb->error, "write media file");
}

void MediaFileWriter::finish() {
    // On a failure the file is closed with the writer.
    writeTrailer(*context_, "write media index", "write media file");
    checkFFmpeg(avio_closep(&context_->pb), "close media file");
}

} // namespace wexi

/*
 * Mixes several audio files into one timeline and encodes it on demand. The constructor opens the
 * readers, moves each to its start and converts all times to output frames. After that nextPacket
 * drives everything: while its queue is empty, it has renderNextChunk mix and encode one more
 * chunk, whose packets land in the queue. Rendering only moves forward, so each reader is read in
 * sequence and never repositioned.
 */
#include "Platform/Media/PlacedAudioEncoder.hpp"

#include <algorithm>

namespace wexi {

namespace {

constexpr int chunkFrames = 4096;

// Converts a time to a frame count, such as 0.5 s at 48000 Hz to 24000. Invalid, infinite and
// negative times all become 0.
std::int64_t framesAt(const MediaTime& time, int sampleRate) {
    if (!time.isNumeric())
        return 0;
    return std::max<std::int64_t>(time.convertScale(sampleRate).value, 0);
}

} // namespace

PlacedAudioEncoder::PlacedAudioEncoder(const std::vector<AudioPlacementInput>& inputs,
                                       const PlacedAudioFormat& format)
    : sampleRate_(format.sampleRate), channels_(format.channels) {
    for (const AudioPlacementInput& placement : inputs) {
        Input input;
        input.reader = std::make_unique<AudioFileReader>(placement.url, sampleRate_);
        if (!input.reader->hasAudioTrack())
            throw MissingAudioTrack{placement.url};
        // Skipping happens once, here; later reads simply carry on from where the last one
        // stopped.
        input.reader->skip(framesAt(placement.sourceStart, sampleRate_));
        input.begin = framesAt(placement.insertionTime, sampleRate_);
        input.end = input.begin + framesAt(placement.duration, sampleRate_);
        totalFrames_ = std::max(totalFrames_, input.end);
        inputs_.push_back(std::move(input));
    }
    AACEncoderSettings settings;
    settings.sampleRate = sampleRate_;
    settings.channels = channels_;
    settings.bitRate = format.bitRate;
    encoder_ = std::make_unique<AACEncoder>(settings);
    parameters_.reset(avcodec_parameters_alloc());
    if (!parameters_)
        throw FFmpegError("audio stream parameters", AVERROR(ENOMEM));
    checkFFmpeg(avcodec_parameters_from_context(parameters_.get(), &encoder_->context()),
                "audio stream parameters");
    mix_.assign(static_cast<std::size_t>(channels_), std::vector<float>(chunkFrames));
    scratch_.assign(static_cast<std::size_t>(channels_), std::vector<float>(chunkFrames));
}

PlacedAudioEncoder::~PlacedAudioEncoder() = default;

bool PlacedAudioEncoder::nextPacket(AVPacket& packet) {
    // One chunk may yield no packet, since the encoder can hold samples back, or several. Packets
    // released by the final flush are still handed out before false is returned.
    while (ready_.empty()) {
        if (flushed_)
            return false;
        renderNextChunk();
    }
    // Moving a reference overwrites the target without freeing it, so whatever the caller's packet
    // still held is released first.
    av_packet_unref(&packet);
    av_packet_move_ref(&packet, ready_.front().get());
    ready_.pop_front();
    return true;
}

void PlacedAudioEncoder::renderNextChunk() {
    const PacketSink keep = [this](AVPacket& packet) {
        PacketHandle copy = makePacket();
        av_packet_move_ref(copy.get(), &packet);
        ready_.push_back(std::move(copy));
    };
    // Without inputs the total is 0 and this branch runs at once, which also keeps the division
    // for progress below from dividing by zero.
    if (rendered_ >= totalFrames_) {
        encoder_->flush(keep);
        flushed_ = true;
        progress_.store(1.0, std::memory_order_relaxed);
        return;
    }
    const auto frames =
        static_cast<int>(std::min<std::int64_t>(chunkFrames, totalFrames_ - rendered_));
    const std::int64_t chunkBegin = rendered_;
    const std::int64_t chunkEnd = rendered_ + frames;
    // The planes are reused and inputs are added onto them, so the previous chunk must be cleared.
    for (auto& plane : mix_)
        std::fill_n(plane.begin(), frames, 0.0f);

    for (Input& input : inputs_) {
        // The overlap of chunk and input, in output frames: for chunk 4096 to 8192 and an input
        // from 6000 to 7000, offset is 1904 and wanted is 1000.
        const std::int64_t from = std::max(chunkBegin, input.begin);
        const std::int64_t to = std::min(chunkEnd, input.end);
        if (from >= to)
            continue;
        const auto offset = static_cast<int>(from - chunkBegin);
        const auto wanted = static_cast<int>(to - from);
        // An input shorter than its placement runs out into silence.
        const int got = input.reader->read(scratch_, 0, wanted);
        const int inputChannels = input.reader->channels();
        for (int channel = 0; channel < channels_; ++channel) {
            // A mono input plays on every channel; a narrower one fills its own channels.
            const int source = inputChannels == 1 ? 0 : channel;
            if (source >= inputChannels)
                continue;
            const float* in = scratch_[static_cast<std::size_t>(source)].data();
            float* out = mix_[static_cast<std::size_t>(channel)].data() + offset;
            for (int frame = 0; frame < got; ++frame)
                out[frame] += in[frame];
        }
    }

    std::vector<const float*> planes;
    for (const auto& plane : mix_)
        planes.push_back(plane.data());
    // The last chunk may be shorter than chunkFrames; only its valid frames are passed on.
    encoder_->write(planes.data(), frames, keep);
    rendered_ = chunkEnd;
    progress_.store(static_cast<double>(rendered_) / static_cast<double>(totalFrames_),
                    std::memory_order_relaxed);
}

} // namespace wexi

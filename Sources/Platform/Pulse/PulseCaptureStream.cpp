#include "Platform/Pulse/PulseCaptureStream.hpp"

#include "Platform/Pulse/PulseCaptureClock.hpp"
#include "Platform/Pulse/PulseContextLoop.hpp"
#include "Platform/Pulse/PulseError.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

namespace wexi {

namespace {

struct SourceLookup {
    PulseContextLoop* loop;
    bool found = false;
    std::string name;
    pa_channel_map channelMap{};
    int channels = 0;
};

void onSourceFound(pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
    auto* lookup = static_cast<SourceLookup*>(userdata);
    if (endOfList == 0 && info != nullptr) {
        lookup->found = true;
        lookup->name = info->name != nullptr ? info->name : "";
        lookup->channelMap = info->channel_map;
        lookup->channels = info->sample_spec.channels;
    }
    lookup->loop->signal();
}

std::uint32_t bytesFor(std::chrono::milliseconds span, const pa_sample_spec& spec) {
    const auto usec = static_cast<pa_usec_t>(span.count()) * PA_USEC_PER_MSEC;
    const std::size_t bytes = pa_usec_to_bytes(usec, &spec);
    const std::size_t frame = pa_frame_size(&spec);
    const std::size_t whole = bytes < frame ? frame : bytes;
    return whole > std::numeric_limits<std::uint32_t>::max() - 1
               ? std::numeric_limits<std::uint32_t>::max() - 1
               : static_cast<std::uint32_t>(whole);
}

} // namespace

struct PulseCaptureStream::Stream {
    PulseCaptureStreamOptions options;
    BufferHandler handler;
    EndHandler onEnded;
    PulseContextLoop* loop = nullptr;

    // All below: under the loop's lock.
    pa_stream* stream = nullptr;
    std::optional<PulseCaptureClock> timeline;
    std::string resolvedName;
    int channels = 0;
    bool running = false;
    bool timingRequested = false;
    std::uint64_t gaps = 0;

    static void onState(pa_stream* stream, void* userdata);
    static void onReadable(pa_stream* stream, std::size_t bytes, void* userdata);
    void drain(pa_stream* source);
    std::uint64_t ageOfNextFrame(pa_stream* source, std::size_t chunkBytes, std::size_t frameBytes);
    void releaseLocked();
};

void PulseCaptureStream::Stream::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    self->loop->signal();
    if (PA_STREAM_IS_GOOD(state) || stream != self->stream || !self->running)
        return;
    self->running = false;
    if (self->onEnded)
        self->onEnded();
}

void PulseCaptureStream::Stream::onReadable(pa_stream* stream, std::size_t, void* userdata) {
    static_cast<Stream*>(userdata)->drain(stream);
}

// How long ago the next frame to read was captured. The stream's latency says so while the
// server's timing report is fresh; libpulse's own periodic reports stall on some sources, so
// the stream asks for one itself whenever the last is older than a tenth of a second. Without a
// fresh report (the first chunks), the audio waiting to be read stands for the age: a burst of
// it is old audio, a single chunk just came in.
std::uint64_t PulseCaptureStream::Stream::ageOfNextFrame(pa_stream* source, std::size_t chunkBytes,
                                                         std::size_t frameBytes) {
    const pa_timing_info* timing = pa_stream_get_timing_info(source);
    pa_usec_t reportAge = PA_USEC_INVALID;
    if (timing != nullptr && timing->read_index_corrupt == 0 && timing->write_index_corrupt == 0) {
        struct timeval now {};
        pa_gettimeofday(&now);
        reportAge = pa_timeval_diff(&now, &timing->timestamp);
    }
    if ((reportAge == PA_USEC_INVALID || reportAge > 100 * PA_USEC_PER_MSEC) && !timingRequested) {
        pa_operation* update = pa_stream_update_timing_info(
            source,
            [](pa_stream*, int, void* userdata) {
                static_cast<Stream*>(userdata)->timingRequested = false;
            },
            this);
        if (update != nullptr) {
            timingRequested = true;
            pa_operation_unref(update);
        }
    }
    pa_usec_t latency = 0;
    int negative = 0;
    if (reportAge != PA_USEC_INVALID && reportAge <= 250 * PA_USEC_PER_MSEC &&
        pa_stream_get_latency(source, &latency, &negative) == 0)
        return negative != 0 ? 0 : latency * 1000;
    const std::size_t waiting = std::max(pa_stream_readable_size(source), chunkBytes);
    return static_cast<std::uint64_t>(
        timeline->nanosecondsFor(static_cast<std::int64_t>(waiting / frameBytes)));
}

void PulseCaptureStream::Stream::drain(pa_stream* source) {
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * sizeof(float);
    const std::int64_t fragmentFrames = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(options.sampleRate) * options.fragment.count() / 1000);
    while (stream == source && running) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(source, &data, &bytes) < 0 || bytes == 0)
            return;
        const auto frames = static_cast<std::int64_t>(bytes / frameBytes);
        if (data == nullptr) {
            // The server lost this stretch: the next chunk starts that much later, and nothing
            // stands in for it here.
            timeline->skip(frames);
            gaps = timeline->gapCount();
            pa_stream_drop(source);
            continue;
        }
        const std::uint64_t age = ageOfNextFrame(source, bytes, frameBytes);
        const PulseCaptureClock::Placement placed = timeline->place(options.clock(), age, frames);
        gaps = timeline->gapCount();

        // Sources that work in large blocks still reach the handler in pieces of at most one
        // fragment, each stamped where it lies in the chunk.
        std::vector<AudioSampleBuffer> pieces;
        const auto* first = static_cast<const std::uint8_t*>(data);
        for (std::int64_t offset = placed.droppedFrames; offset < frames;
             offset += fragmentFrames) {
            const std::int64_t count = std::min(fragmentFrames, frames - offset);
            AudioSampleBuffer buffer;
            buffer.format = AudioSampleFormat::float32Interleaved;
            buffer.sampleRate = options.sampleRate;
            buffer.channels = channels;
            buffer.frameCount = static_cast<int>(count);
            buffer.presentationTime = MediaTime::nanoseconds(
                placed.stamp + timeline->nanosecondsFor(offset - placed.droppedFrames));
            const auto* begin = first + static_cast<std::size_t>(offset) * frameBytes;
            buffer.planes.emplace_back(begin, begin + static_cast<std::size_t>(count) * frameBytes);
            pieces.push_back(std::move(buffer));
        }
        pa_stream_drop(source);
        for (AudioSampleBuffer& piece : pieces) {
            if (!handler || stream != source)
                break;
            handler(std::move(piece));
        }
    }
}

void PulseCaptureStream::Stream::releaseLocked() {
    running = false;
    if (stream == nullptr)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

PulseCaptureStream::PulseCaptureStream(PulseCaptureStreamOptions options, BufferHandler handler,
                                       EndHandler onEnded)
    : stream_(std::make_unique<Stream>()),
      loop_(std::make_unique<PulseContextLoop>(options.client.serverName, options.streamName,
                                               options.client.timeLimit)) {
    if (options.sampleRate <= 0 || (options.channels && *options.channels <= 0))
        throw std::invalid_argument("a capture stream needs a positive rate and channel count");
    if (!options.clock)
        options.clock = systemMonotonicClock();
    stream_->options = std::move(options);
    stream_->handler = std::move(handler);
    stream_->onEnded = std::move(onEnded);
    stream_->loop = loop_.get();
    PulseContextLoop::Guard guard(*loop_);
    loop_->connectedLocked(loop_->deadline());
}

PulseCaptureStream::~PulseCaptureStream() {
    stop();
}

void PulseCaptureStream::start() {
    const auto deadline = loop_->deadline();
    PulseContextLoop::Guard guard(*loop_);
    Stream& state = *stream_;
    if (state.running)
        return;
    state.releaseLocked();
    pa_context* context = loop_->connectedLocked(deadline);

    SourceLookup lookup{loop_.get()};
    const std::string& asked = state.options.sourceName;
    loop_->awaitLocked(
        pa_context_get_source_info_by_name(context, asked.c_str(), &onSourceFound, &lookup),
        deadline, "looking up the source \"" + asked + "\"");
    if (!lookup.found || lookup.channels <= 0) {
        throw PulseError(PulseError::Kind::noSuchSource,
                         "the server has no source \"" + asked + "\"");
    }

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(state.options.sampleRate);
    pa_channel_map map{};
    if (state.options.channels) {
        spec.channels = static_cast<std::uint8_t>(*state.options.channels);
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    } else {
        spec.channels = static_cast<std::uint8_t>(lookup.channels);
        map = lookup.channelMap;
    }
    if (!pa_sample_spec_valid(&spec) || !pa_channel_map_compatible(&map, &spec))
        throw std::invalid_argument("the capture format is not one the server takes");

    pa_stream* stream = pa_stream_new(context, state.options.streamName.c_str(), &spec, &map);
    if (stream == nullptr) {
        throw PulseError(PulseError::Kind::refused, "the stream could not be made",
                         loop_->lastErrorLocked());
    }
    state.stream = stream;
    state.channels = spec.channels;
    state.resolvedName = lookup.name;
    state.timeline.emplace(state.options.sampleRate);
    state.gaps = 0;
    pa_stream_set_state_callback(stream, &Stream::onState, &state);
    pa_stream_set_read_callback(stream, &Stream::onReadable, &state);

    pa_buffer_attr attributes{};
    attributes.maxlength = state.options.queueLimit ? bytesFor(*state.options.queueLimit, spec)
                                                    : static_cast<std::uint32_t>(-1);
    attributes.fragsize = bytesFor(state.options.fragment, spec);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream, lookup.name.c_str(), &attributes, flags) < 0) {
        const int code = loop_->lastErrorLocked();
        state.releaseLocked();
        throw PulseError(PulseError::Kind::streamEnded, "the server refused the stream", code);
    }
    const bool settled = loop_->waitLocked(deadline, [stream] {
        const pa_stream_state_t now = pa_stream_get_state(stream);
        return now == PA_STREAM_READY || !PA_STREAM_IS_GOOD(now);
    });
    if (!settled) {
        state.releaseLocked();
        throw PulseError(PulseError::Kind::timedOut, "the stream was not started in time");
    }
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        const int code = loop_->lastErrorLocked();
        state.releaseLocked();
        throw PulseError(code == PA_ERR_NOENTITY ? PulseError::Kind::noSuchSource
                                                 : PulseError::Kind::streamEnded,
                         "the server ended the stream on \"" + lookup.name + "\"", code);
    }
    state.running = true;
}

void PulseCaptureStream::stop() noexcept {
    PulseContextLoop::Guard guard(*loop_);
    stream_->releaseLocked();
}

bool PulseCaptureStream::isRunning() const {
    PulseContextLoop::Guard guard(*loop_);
    return stream_->running;
}

std::string PulseCaptureStream::sourceName() const {
    PulseContextLoop::Guard guard(*loop_);
    return stream_->resolvedName;
}

int PulseCaptureStream::channels() const {
    PulseContextLoop::Guard guard(*loop_);
    return stream_->channels;
}

std::uint64_t PulseCaptureStream::gapCount() const {
    PulseContextLoop::Guard guard(*loop_);
    return stream_->gaps;
}

} // namespace wexi

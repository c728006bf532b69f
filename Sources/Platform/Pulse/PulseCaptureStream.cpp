#include "Platform/Pulse/PulseCaptureStream.hpp"

#include "Platform/Pulse/PulseCaptureClock.hpp"
#include "Platform/Pulse/PulseClockRate.hpp"
#include "Platform/Pulse/PulseContextLoop.hpp"
#include "Platform/Pulse/PulseError.hpp"
#include "Platform/Pulse/PulseRateResampler.hpp"

#include <algorithm>
#include <cmath>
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
    std::uint64_t gaps = 0;
    // Holes the server reported in the stream: they go on as silence.
    std::uint64_t holes = 0;
    // Frames taken from the stream so far, holes included: the stream's read position.
    std::int64_t readFrames = 0;
    // The server's timing reports: when the frames were captured.
    std::optional<PulseTimingReports> timing;
    // The source's clock against ours, and the audio brought to our clock by it.
    std::optional<PulseClockRate> rate;
    std::optional<PulseRateResampler> resampler;
    std::vector<float> made;
    // Where the line of stamps last began (its first chunk, or the chunk after a gap): the
    // frame's place in the source and its stamp.
    double anchorPosition = 0;
    std::int64_t anchorStamp = 0;
    std::uint64_t anchorCount = 0;
    // How far the line stood off the capture times at its beginning, by the rate's line, and
    // which line and beginning that was measured for.
    std::optional<double> standOff;
    std::uint64_t standOffLine = 0;
    std::uint64_t standOffAnchor = 0;
    bool timingRequested = false;
    // Audio taken but not yet handed on: buffers leave in whole fragments.
    std::optional<AudioSampleBuffer> pending;
    // While a stop waits for its tail, once the server has told how much it had captured for
    // the stream: the read position that reaches.
    std::optional<std::int64_t> tailFrames;

    static void onState(pa_stream* stream, void* userdata);
    static void onReadable(pa_stream* stream, std::size_t bytes, void* userdata);
    static void onTiming(pa_stream* stream, int success, void* userdata);
    static void onTailTiming(pa_stream* stream, int success, void* userdata);
    void drain(pa_stream* source);
    std::uint64_t ageOfNextFrame(pa_stream* source, std::uint64_t now, std::size_t chunkBytes,
                                 std::size_t frameBytes);
    void steer();
    void take(const float* data, std::int64_t frames, std::int64_t stamp, bool contiguous);
    void handOn(AudioSampleBuffer&& buffer);
    // Bytes of one interleaved float frame: the server's positions count bytes, reads frames.
    std::int64_t frameBytes() const { return static_cast<std::int64_t>(channels) * 4; }
    bool tailReached() const { return tailFrames && readFrames >= *tailFrames; }
    void awaitTailLocked();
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

void PulseCaptureStream::Stream::onTiming(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    self->timingRequested = false;
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (success == 0 || info == nullptr || info->write_index_corrupt != 0 || self->channels <= 0)
        return;
    // The server answered when the frame at its write position was as old as the audio still in
    // the source's buffer; the answer took the transport time to come.
    const std::uint64_t now = self->options.clock();
    const auto age = static_cast<std::int64_t>((info->source_usec + info->transport_usec) * 1000);
    const std::int64_t writeFrames = info->write_index / self->frameBytes();
    if (self->timing)
        self->timing->add(static_cast<std::int64_t>(now) - age, writeFrames, now);
    if (self->rate)
        self->rate->add(static_cast<std::int64_t>(now) - age, writeFrames);
}

// How long ago the next frame to read was captured. The server's timing reports tell when the
// frame at its write position was captured; the frames before it follow at the sample rate.
// Reports are asked for every quarter of a second rather than left to libpulse, whose own
// reports and interpolation stop on sources that it takes for suspended. Before the first
// report, the audio waiting to be read stands for the age: a burst of it is old audio, a single
// chunk just came in.
std::uint64_t PulseCaptureStream::Stream::ageOfNextFrame(pa_stream* source, std::uint64_t now,
                                                         std::size_t chunkBytes,
                                                         std::size_t frameBytes) {
    const std::optional<std::uint64_t> reportedAt = timing->lastReceivedAt();
    if ((!reportedAt || saturatingElapsed(*reportedAt, now) > 250'000'000) && !timingRequested) {
        if (pa_operation* update = pa_stream_update_timing_info(source, &Stream::onTiming, this)) {
            timingRequested = true;
            pa_operation_unref(update);
        }
    }
    if (const std::optional<std::int64_t> reported = timing->capturedAt(readFrames)) {
        const std::int64_t capturedAt = std::max<std::int64_t>(0, *reported);
        return saturatingElapsed(static_cast<std::uint64_t>(capturedAt), now);
    }
    const std::size_t waiting = std::max(pa_stream_readable_size(source), chunkBytes);
    return static_cast<std::uint64_t>(
        timeline->nanosecondsFor(static_cast<std::int64_t>(waiting / frameBytes)));
}

void PulseCaptureStream::Stream::handOn(AudioSampleBuffer&& buffer) {
    if (handler)
        handler(std::move(buffer));
}

// Sets how many of the source's frames make one frame of the recording: as many as its clock
// runs fast or slow, and a little more or less while the line of stamps has moved off the capture
// times since it began, so that what moved while the rate was still being learnt, or by the small
// errors of its estimate since, is made up within some tens of seconds, too little to be heard.
// Where the line began against the capture times stays as it was, ahead by no more than half the
// timeline's lead tolerance: only its drift is undone.
void PulseCaptureStream::Stream::steer() {
    constexpr double settling = 10e9;
    constexpr double strongestPull = 0.001;
    // The rate's line is extrapolated back to the line's beginning over this much at most;
    // further back, where the line stands now is taken as its standing.
    constexpr std::int64_t longestReach = 30'000'000'000;
    double step = rate->ratio();
    const std::optional<std::int64_t> lineEnd = timeline->lineEnd();
    const std::optional<std::int64_t> captured = rate->capturedAt(resampler->nextPosition());
    if (lineEnd && captured && anchorCount > 0) {
        const auto ahead = static_cast<double>(*lineEnd - *captured);
        if (!standOff || standOffLine != rate->lineCount() || standOffAnchor != anchorCount) {
            const std::optional<std::int64_t> since = rate->lineSince();
            const std::optional<std::int64_t> atAnchor = rate->capturedAt(anchorPosition);
            const double measured = since && atAnchor && *since - anchorStamp <= longestReach
                                        ? static_cast<double>(anchorStamp - *atAnchor)
                                        : ahead;
            // The timeline cuts the line back when it runs further ahead of the capture times
            // than its lead tolerance: a standing beyond that would be pulled towards for ever
            // and cut back every few seconds, a fragment lost each time. The line stands no
            // further ahead than half that tolerance.
            standOff = std::min(
                measured, static_cast<double>(PulseCaptureClock::defaultLeadTolerance.count()) / 2);
            standOffLine = rate->lineCount();
            standOffAnchor = anchorCount;
        }
        step += std::clamp((ahead - *standOff) / settling, -strongestPull, strongestPull);
    }
    resampler->setStep(step);
}

// Adds frames that start at `stamp` to what waits to be handed on, and hands on every whole
// fragment. What waits goes out at once, short, when the new frames do not follow it.
void PulseCaptureStream::Stream::take(const float* samples, std::int64_t frames, std::int64_t stamp,
                                      bool contiguous) {
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * sizeof(float);
    const auto* data = reinterpret_cast<const std::uint8_t*>(samples);
    const std::int64_t fragmentFrames = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(options.sampleRate) * options.fragment.count() / 1000);
    if (pending && !contiguous) {
        AudioSampleBuffer early = std::move(*pending);
        pending.reset();
        handOn(std::move(early));
    }
    std::int64_t offset = 0;
    while (offset < frames && stream != nullptr) {
        if (!pending) {
            pending.emplace();
            pending->format = AudioSampleFormat::float32Interleaved;
            pending->sampleRate = options.sampleRate;
            pending->channels = channels;
            pending->frameCount = 0;
            pending->presentationTime =
                MediaTime::nanoseconds(stamp + timeline->nanosecondsFor(offset));
            pending->planes.emplace_back();
            pending->planes[0].reserve(static_cast<std::size_t>(fragmentFrames) * frameBytes);
        }
        const std::int64_t count = std::min(fragmentFrames - pending->frameCount, frames - offset);
        const std::uint8_t* begin = data + static_cast<std::size_t>(offset) * frameBytes;
        pending->planes[0].insert(pending->planes[0].end(), begin,
                                  begin + static_cast<std::size_t>(count) * frameBytes);
        pending->frameCount += static_cast<int>(count);
        offset += count;
        if (pending->frameCount >= fragmentFrames) {
            AudioSampleBuffer full = std::move(*pending);
            pending.reset();
            handOn(std::move(full));
        }
    }
}

void PulseCaptureStream::Stream::drain(pa_stream* source) {
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * sizeof(float);
    // A stop waiting for its tail reads no further than the tail, then wakes.
    while (stream == source && running && !tailReached()) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(source, &data, &bytes) < 0 || bytes == 0)
            return;
        const auto frames = static_cast<std::int64_t>(bytes / frameBytes);
        // A hole is a stretch the server lost: it goes on as silence of its length, so that
        // what follows keeps its place.
        if (data == nullptr)
            ++holes;
        const std::uint64_t now = options.clock();
        const std::uint64_t age = ageOfNextFrame(source, now, bytes, frameBytes);
        steer();
        // The first frame made lies this many frames before the chunk's first: the resampler
        // holds back what its next frames still need.
        const double position = resampler->nextPosition();
        const double behind = static_cast<double>(readFrames) - position;
        made.clear();
        // The chunk stays the server's until dropped, and the handler may stop the stream: the
        // resampler copies it first.
        const std::int64_t count = resampler->push(static_cast<const float*>(data), frames, made);
        pa_stream_drop(source);
        readFrames += frames;
        if (count == 0)
            continue;
        const auto backdated = static_cast<std::int64_t>(
            std::llround(behind * 1e9 / static_cast<double>(options.sampleRate)));
        const std::uint64_t ageOfMade =
            backdated >= 0 ? age + static_cast<std::uint64_t>(backdated)
                           : age - std::min(age, static_cast<std::uint64_t>(-backdated));
        const std::uint64_t gapsBefore = timeline->gapCount();
        const bool beginning = !timeline->lineEnd();
        const PulseCaptureClock::Placement placed = timeline->place(now, ageOfMade, count);
        gaps = timeline->gapCount() + holes;
        if (beginning || timeline->gapCount() != gapsBefore) {
            anchorPosition = position;
            anchorStamp = placed.stamp;
            ++anchorCount;
        }
        take(made.data() + static_cast<std::size_t>(placed.droppedFrames) *
                               static_cast<std::size_t>(channels),
             count - placed.droppedFrames, placed.stamp,
             timeline->gapCount() == gapsBefore && placed.droppedFrames == 0);
    }
    if (tailReached())
        loop->signal();
}

void PulseCaptureStream::Stream::onTailTiming(pa_stream* stream, int success, void* userdata) {
    // Cancelled once the stop's wait is over: only a waiting stop is answered here.
    auto* self = static_cast<Stream*>(userdata);
    if (stream != self->stream)
        return;
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    // Without an answer there is nothing known to wait for.
    self->tailFrames = success != 0 && info != nullptr && info->write_index_corrupt == 0
                           ? info->write_index / self->frameBytes()
                           : self->readFrames;
    self->loop->signal();
}

// The server is asked how much it has captured for the stream so far (its write position), and
// the stop waits until this side has read that far: audio that was on its way, in the server's
// queue or the connection, when the stop came. Nothing is waited for that the source has yet to
// produce. A server that does not answer, or does not send, holds the stop for the tail wait at
// most.
void PulseCaptureStream::Stream::awaitTailLocked() {
    if (pa_operation* asked = pa_stream_update_timing_info(stream, &Stream::onTailTiming, this)) {
        try {
            loop->waitLocked(std::chrono::steady_clock::now() + options.tailWait,
                             [this] { return !running || tailReached(); });
        } catch (...) {
            // Nothing more is waited for.
        }
        if (pa_operation_get_state(asked) == PA_OPERATION_RUNNING)
            pa_operation_cancel(asked);
        pa_operation_unref(asked);
    }
    tailFrames.reset();
    if (running && pending) {
        AudioSampleBuffer last = std::move(*pending);
        pending.reset();
        handOn(std::move(last));
    }
}

void PulseCaptureStream::Stream::releaseLocked() {
    running = false;
    pending.reset();
    timing.reset();
    timingRequested = false;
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
    state.timing.emplace(state.options.sampleRate);
    state.rate.emplace(state.options.sampleRate);
    state.resampler.emplace(state.channels);
    state.gaps = 0;
    state.holes = 0;
    state.anchorCount = 0;
    state.standOff.reset();
    state.readFrames = 0;
    pa_stream_set_state_callback(stream, &Stream::onState, &state);
    pa_stream_set_read_callback(stream, &Stream::onReadable, &state);

    pa_buffer_attr attributes{};
    attributes.maxlength = state.options.queueLimit ? bytesFor(*state.options.queueLimit, spec)
                                                    : static_cast<std::uint32_t>(-1);
    attributes.fragsize = bytesFor(state.options.fragment, spec);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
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
    if (stream_->running && stream_->options.tailWait.count() > 0 && !loop_->inLoopThread())
        stream_->awaitTailLocked();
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

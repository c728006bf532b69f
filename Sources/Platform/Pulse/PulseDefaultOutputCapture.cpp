#include "Platform/Pulse/PulseDefaultOutputCapture.hpp"

#include "Platform/Pulse/PulseError.hpp"

namespace wexi {

namespace {

// The monitor of the default sink, or empty when the server has no default sink or does not list
// its monitor (yet).
std::string defaultOutputMonitor(const PulseSourceInventory& inventory) {
    if (inventory.defaultSinkName.empty())
        return {};
    for (const PulseSourceInfo& source : inventory.sources) {
        if (source.monitorOfSink && *source.monitorOfSink == inventory.defaultSinkName)
            return source.name;
    }
    return {};
}

} // namespace

PulseDefaultOutputCapture::PulseDefaultOutputCapture(PulseDefaultOutputCaptureOptions options,
                                                     BufferHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)), lister_(options_.client),
      monitor_(PulseDeviceMonitor::Options{.client = options_.client,
                                           .retryInterval = options_.retryInterval,
                                           .reportsDefaultChanges = true}),
      queue_(serialQueueLabel("recorder.pulse.system-audio")) {}

PulseDefaultOutputCapture::~PulseDefaultOutputCapture() {
    stop();
}

void PulseDefaultOutputCapture::start() {
    // A change that comes before the watch is in place would go unnoticed: the first choice of
    // monitor is made once the server reports changes to this capture. A server that cannot be
    // reached fails the choice below.
    monitor_.waitUntilSubscribed(options_.client.timeLimit);
    queue_.sync([this] {
        sequence_.assertOnQueue();
        if (following_)
            return;
        following_ = true;
        registration_ = monitor_.addObserver([this] { queue_.async([this] { follow(false); }); });
        try {
            follow(true);
        } catch (...) {
            following_ = false;
            registration_.reset();
            stopStream();
            throw;
        }
    });
}

void PulseDefaultOutputCapture::stop() noexcept {
    try {
        queue_.sync([this] {
            sequence_.assertOnQueue();
            following_ = false;
            retry_.cancel();
            retryPending_ = false;
            registration_.reset();
            stopStream();
        });
    } catch (...) {
        // Only a call from the queue itself can get here.
    }
}

void PulseDefaultOutputCapture::stopStream() noexcept {
    sequence_.assertOnQueue();
    const std::unique_ptr<PulseCaptureStream> stream = std::move(stream_);
    recordedSource_.clear();
    if (stream)
        stream->stop();
}

void PulseDefaultOutputCapture::follow(bool reportFailure) {
    sequence_.assertOnQueue();
    if (!following_)
        return;
    try {
        const std::string target = defaultOutputMonitor(lister_.list());
        if (target.empty()) {
            throw PulseError(PulseError::Kind::noSuchSource,
                             "the server has no default output to record");
        }
        if (stream_ && stream_->isRunning() && recordedSource_ == target)
            return;
        // The old stream goes first: its last buffers leave before the new stream's first, and
        // the time between them is a gap that the writers fill with silence.
        stopStream();
        PulseCaptureStreamOptions streamOptions;
        streamOptions.client = options_.client;
        streamOptions.sourceName = target;
        streamOptions.channels = options_.channels;
        streamOptions.sampleRate = options_.sampleRate;
        streamOptions.fragment = options_.fragment;
        streamOptions.tailWait = options_.tailWait;
        streamOptions.streamName = options_.streamName;
        streamOptions.clock = options_.clock;
        auto stream = std::make_unique<PulseCaptureStream>(
            std::move(streamOptions), handler_,
            // A stream ends when its sink goes or the server does; either way the output is
            // looked for again.
            [this] { queue_.async([this] { follow(false); }); });
        stream->start();
        stream_ = std::move(stream);
        recordedSource_ = target;
        ++streamsStarted_;
    } catch (const std::exception&) {
        if (reportFailure)
            throw;
        scheduleRetry();
    }
}

void PulseDefaultOutputCapture::scheduleRetry() {
    sequence_.assertOnQueue();
    if (retryPending_)
        return;
    retryPending_ = true;
    retry_ = queue_.asyncAfter(options_.retryInterval, [this] {
        sequence_.assertOnQueue();
        retryPending_ = false;
        follow(false);
    });
}

std::string PulseDefaultOutputCapture::sourceName() const {
    return queue_.sync([this] {
        sequence_.assertOnQueue();
        return stream_ && stream_->isRunning() ? recordedSource_ : std::string();
    });
}

std::uint64_t PulseDefaultOutputCapture::moveCount() const {
    return queue_.sync([this] {
        sequence_.assertOnQueue();
        return streamsStarted_ > 0 ? streamsStarted_ - 1 : 0;
    });
}

} // namespace wexi

/*
 * Imitates cameras in memory, with real threads that deliver generated pictures. The backend and
 * its sessions share one State: the devices, the ids marked stalled or busy, and weak references
 * to started sessions. openSession checks the request and returns a handle; start registers the
 * session and launches the thread that paces, renders and hands over frames. unplug, setStalled
 * and setBusy change the State first and then, with its lock released, reach the sessions of that
 * id, so a session starting meanwhile sees the change one way or the other. Where both locks are
 * held, the State's is taken first.
 */
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/SyntheticTestPattern.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

namespace wexi {

// Held by shared pointer from the backend and from each session, so a session that outlives the
// backend still has it. The stalled and busy sets are keyed by id alone: an id can be marked
// before its device is plugged in, and the mark outlasts an unplug.
struct SyntheticCameraBackend::State {
    mutable Mutex mutex;
    std::vector<CameraBackendDevice> devices WEXI_GUARDED_BY(mutex);
    std::optional<std::string> defaultUniqueID WEXI_GUARDED_BY(mutex);
    std::set<std::string> stalled WEXI_GUARDED_BY(mutex);
    std::set<std::string> busy WEXI_GUARDED_BY(mutex);
    std::vector<std::weak_ptr<Session>> sessions WEXI_GUARDED_BY(mutex);

    // The result points into the devices vector, so it is valid only while the mutex stays held;
    // plug and unplug can move the elements.
    const CameraBackendDevice* find(const std::string& uniqueID) const WEXI_REQUIRES(mutex) {
        const auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& device) {
            return device.uniqueID == uniqueID;
        });
        return found == devices.end() ? nullptr : &*found;
    }
};

namespace {

constexpr double highestFrameRate = 240;

// Returns a reference into the device, so callers use it under the State's lock. The sign is
// tested before the cast, since a negative index would turn into a huge unsigned one; a listed
// format without a positive size is refused too.
const CameraBackendFormat& formatAt(const CameraBackendDevice& device, std::int64_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= device.formats.size() ||
        device.formats[static_cast<std::size_t>(index)].width <= 0 ||
        device.formats[static_cast<std::size_t>(index)].height <= 0) {
        throw CameraBackendError(CameraBackendError::Kind::invalidFormat,
                                 "The synthetic camera has no format " + std::to_string(index) +
                                     ".");
    }
    return device.formats[static_cast<std::size_t>(index)];
}

// The asked rate, or the format's highest (30 when it names none) when none was asked.
double streamingRate(const CameraBackendFormat& format, double frameRate) {
    // Zero, a negative rate and NaN all fail this comparison and count as no rate asked.
    if (!(frameRate > 0)) {
        frameRate = 30;
        for (const auto& range : format.frameRateRanges) {
            if (std::isfinite(range.maxFrameRate) && range.maxFrameRate > 0) {
                frameRate = range.maxFrameRate;
            }
        }
    }
    // The lower bound keeps the division in run() finite: intervals stay between about 4.2 ms (240
    // frames a second) and 10 s (0.1).
    return std::clamp(frameRate, 0.1, highestFrameRate);
}

} // namespace

// One open camera. Its thread paces the frames; everything that controls it changes its fields
// under its mutex and wakes the thread, which alone calls the handlers.
class SyntheticCameraBackend::Session final : public CameraCaptureSession,
                                              public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<State> state, std::string uniqueID, const CameraBackendFormat& format,
            double frameRate)
        : state_(std::move(state)), uniqueID_(std::move(uniqueID)),
          pattern_(std::make_shared<SyntheticTestPattern>(static_cast<int>(format.width),
                                                          static_cast<int>(format.height))),
          frameRate_(frameRate) {}

    // The thread works on a raw pointer to this session, so it must be joined before the fields go
    // away.
    ~Session() override { stop(); }

    void start(FrameHandler onFrame, ErrorHandler onError) override {
        // The controls reach a session once it is registered; until then it reads their state
        // here, under the same lock, so that no change between opening and starting is missed.
        MutexLock stateLock(state_->mutex);
        MutexLock lock(mutex_);
        if (started_) {
            throw CameraBackendError(CameraBackendError::Kind::streamFailed,
                                     "The session has already started.");
        }
        // The device may have been unplugged, or marked busy, after openSession checked it. All
        // the refusals come before the first change, so a refused session is neither registered
        // nor started.
        if (!state_->find(uniqueID_)) {
            throw CameraBackendError(CameraBackendError::Kind::streamFailed,
                                     "The synthetic camera is gone.");
        }
        if (state_->busy.contains(uniqueID_)) {
            throw CameraBackendError(CameraBackendError::Kind::busy,
                                     "The synthetic camera is busy.");
        }
        state_->sessions.push_back(weak_from_this());
        stalled_ = state_->stalled.contains(uniqueID_);
        started_ = true;
        onFrame_ = std::move(onFrame);
        onError_ = std::move(onError);
        // The new thread first waits for mutex_, which is held until start returns, so it sees the
        // handlers and flags set above.
        thread_ = std::thread([this] { run(); });
    }

    // Both lookups that can throw come before any field changes, so a refused format leaves the
    // stream as it was. The State's lock covers the reading of the format, which lives in the
    // device list, and is released before the session's own lock is taken.
    void applyFormat(std::int64_t formatIndex, double frameRate) override {
        std::shared_ptr<SyntheticTestPattern> pattern;
        double rate = 0;
        {
            MutexLock stateLock(state_->mutex);
            const CameraBackendDevice* device = state_->find(uniqueID_);
            if (!device) {
                throw CameraBackendError(CameraBackendError::Kind::streamFailed,
                                         "The synthetic camera is gone.");
            }
            const auto& format = formatAt(*device, formatIndex);
            rate = streamingRate(format, frameRate);
            pattern = std::make_shared<SyntheticTestPattern>(static_cast<int>(format.width),
                                                             static_cast<int>(format.height));
        }
        MutexLock lock(mutex_);
        pattern_ = std::move(pattern);
        frameRate_ = rate;
        // The woken thread still waits for the due time already set; the new rate counts from the
        // next frame on. Going from 30 to 10 frames a second, the current wait stays about 33 ms
        // and the following one is 100 ms.
        wake_.notifyAll();
    }

    // Before start this does nothing, and the session can still be started. Afterwards started_
    // stays set, so a stopped session cannot be started again.
    void stop() noexcept override {
        std::thread thread;
        {
            MutexLock lock(mutex_);
            if (!started_) {
                return;
            }
            stopping_ = true;
            wake_.notifyAll();
            // Moving the thread out lets the join happen without mutex_, which run() needs in
            // order to see stopping_ and finish. A later call finds an empty thread object and
            // returns.
            thread = std::move(thread_);
        }
        if (thread.joinable()) {
            assert(thread.get_id() != std::this_thread::get_id() &&
                   "a synthetic camera session must not be stopped from its own handler");
            thread.join();
        }
    }

    const std::string& uniqueID() const { return uniqueID_; }

    // A stalled or busy session still counts as running; one that was stopped or whose camera was
    // unplugged does not.
    bool isRunning() const {
        MutexLock lock(mutex_);
        return started_ && !stopping_ && !lost_;
    }

    // Once a stall is set, no frame comes any more: one on its way is waited for (unless the
    // stall is set from the frame's own handler), as a test that stalls the camera and then
    // counts on silence needs.
    void setStalled(bool stalled) {
        MutexLock lock(mutex_);
        stalled_ = stalled;
        wake_.notifyAll();
        // run() sets deliveringThread_ before it renders and clears it after the handler returns.
        // Waiting for that from the handler itself would never end, hence the comparison of thread
        // ids.
        if (stalled && deliveringThread_ != std::this_thread::get_id()) {
            while (deliveringThread_ != std::thread::id())
                wake_.wait(lock);
        }
    }

    void setBusy(bool busy) {
        MutexLock lock(mutex_);
        // Only the change from free to busy queues an error, so setting busy twice reports it
        // once. The session is not ended: frames resume when busy is cleared.
        if (busy && !busy_) {
            pendingErrors_.push_back(CameraBackendError::Kind::busy);
        }
        busy_ = busy;
        wake_.notifyAll();
    }

    void unplug() {
        MutexLock lock(mutex_);
        if (!lost_) {
            // Nothing resets lost_, so plugging in a device with the same id does not revive this
            // session; a new one has to be opened.
            lost_ = true;
            pendingErrors_.push_back(CameraBackendError::Kind::deviceLost);
            wake_.notifyAll();
        }
    }

private:
    static const char* message(CameraBackendError::Kind kind) {
        switch (kind) {
        case CameraBackendError::Kind::busy:
            return "Another client took the synthetic camera.";
        case CameraBackendError::Kind::deviceLost:
            return "The synthetic camera was unplugged.";
        default:
            return "The synthetic camera's stream failed.";
        }
    }

    // Each round looks at stopping, then errors, then loss, then the frame. So stop() discards
    // errors still queued, while the loss of the camera is reported before the session falls
    // silent.
    void run() {
        using Clock = std::chrono::steady_clock;
        // Due at once, so the first frame does not wait for an interval.
        auto due = Clock::now();
        std::uint64_t frameNumber = 0;
        MutexLock lock(mutex_);
        for (;;) {
            // A wake-up for a changed rate or stall goes back to waiting for the same due time; a
            // stop or a queued error ends the wait early.
            while (!stopping_ && pendingErrors_.empty() && Clock::now() < due) {
                if (wake_.waitUntil(lock, due) == std::cv_status::timeout)
                    break;
            }
            if (stopping_) {
                return;
            }
            if (!pendingErrors_.empty()) {
                const auto kind = pendingErrors_.front();
                // Taken off the queue before unlocking, because setBusy or unplug may add to the
                // vector while the handler runs. With the lock released, the handler may itself
                // call applyFormat. The due time is untouched, so errors do not shift the frames.
                pendingErrors_.erase(pendingErrors_.begin());
                const ErrorHandler onError = onError_;
                lock.unlock();
                if (onError) {
                    onError(CameraBackendError(kind, message(kind)));
                }
                lock.lock();
                continue;
            }
            if (lost_) {
                // Nothing more comes from a camera that is gone; wait for stop().
                while (!stopping_)
                    wake_.wait(lock);
                return;
            }
            const auto interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / frameRate_));
            // Counted from the previous due time and not from now, so the time spent rendering and
            // in the handler does not slow the average rate.
            due += interval;
            // A thread held up for long starts afresh instead of delivering a burst.
            if (Clock::now() > due + interval * 4) {
                // At 10 frames a second, waking 250 ms late moves the due time to 100 ms, and two
                // more frames follow at once to catch up. Waking more than 500 ms late sets the
                // next one 100 ms from now.
                due = Clock::now() + interval;
            }
            // The schedule runs on through a stall, so no burst follows it, and the frame number
            // stands still, so the pattern resumes where it stopped.
            if (stalled_ || busy_) {
                continue;
            }
            // Copies taken under the lock: applyFormat may replace pattern_ during rendering, and
            // this frame is then finished in the old size.
            const auto pattern = pattern_;
            const FrameHandler onFrame = onFrame_;
            const std::uint64_t number = frameNumber++;
            deliveringThread_ = std::this_thread::get_id();
            lock.unlock();
            VideoFrame frame;
            frame.pixels = pattern->render(number);
            // The time is read after rendering, not taken from the schedule, so it carries the
            // thread's real delays, while the duration is the nominal interval.
            frame.presentationTime =
                MediaTime::nanoseconds(static_cast<std::int64_t>(monotonicNowNanoseconds()));
            frame.duration = MediaTime::seconds(std::chrono::duration<double>(interval).count());
            if (onFrame) {
                onFrame(frame);
            }
            lock.lock();
            deliveringThread_ = std::thread::id();
            wake_.notifyAll();
        }
    }

    const std::shared_ptr<State> state_;
    const std::string uniqueID_;

    mutable Mutex mutex_;
    // Both the session's thread and callers of setStalled wait on this, so each signal goes to all
    // of them.
    ConditionVariable wake_;
    std::shared_ptr<SyntheticTestPattern> pattern_ WEXI_GUARDED_BY(mutex_);
    double frameRate_ WEXI_GUARDED_BY(mutex_);
    bool stalled_ WEXI_GUARDED_BY(mutex_) = false;
    // The session's thread while it hands a frame over, outside the lock.
    std::thread::id deliveringThread_ WEXI_GUARDED_BY(mutex_);
    bool busy_ WEXI_GUARDED_BY(mutex_) = false;
    bool lost_ WEXI_GUARDED_BY(mutex_) = false;
    bool started_ WEXI_GUARDED_BY(mutex_) = false;
    bool stopping_ WEXI_GUARDED_BY(mutex_) = false;
    std::vector<CameraBackendError::Kind> pendingErrors_ WEXI_GUARDED_BY(mutex_);
    FrameHandler onFrame_ WEXI_GUARDED_BY(mutex_);
    ErrorHandler onError_ WEXI_GUARDED_BY(mutex_);
    std::thread thread_ WEXI_GUARDED_BY(mutex_);
};

// Sessions choose a format by its position in this list, so reordering changes what an index
// means: index 3 is 1280 by 720 in subtypeYUVS at 5 to 10 frames a second.
CameraBackendDevice SyntheticCameraBackend::standardDevice() {
    using Identity = CameraFormatIdentity;
    const std::vector<CameraFrameRateRange> upTo30 = {{1, 30}};
    return CameraBackendDevice{
        "wexi-synthetic-camera-1",
        "Wexi Synthetic Camera",
        {
            {1920, 1080, Identity::subtype420v, upTo30},
            {1280, 720, Identity::subtype420v, {{1, 30}, {60, 60}}},
            {640, 480, Identity::subtype420v, upTo30},
            {1280, 720, Identity::subtypeYUVS, {{5, 10}}},
            {640, 480, Identity::subtypeYUVS, upTo30},
            {1920, 1080, Identity::subtypeOpenDMLJPEG, {{5, 24}}},
            {1280, 720, Identity::subtypeOpenDMLJPEG, {{60, 60}}},
        },
    };
}

// The default id is stored as given, without a check that a device has it.
SyntheticCameraBackend::SyntheticCameraBackend(std::vector<CameraBackendDevice> devices,
                                               std::optional<std::string> defaultUniqueID)
    : state_(std::make_shared<State>()) {
    state_->devices = std::move(devices);
    state_->defaultUniqueID = std::move(defaultUniqueID);
}

SyntheticCameraBackend::~SyntheticCameraBackend() = default;

std::vector<CameraBackendDevice> SyntheticCameraBackend::devices() {
    MutexLock lock(state_->mutex);
    return state_->devices;
}

std::optional<std::string> SyntheticCameraBackend::defaultDeviceUniqueID() {
    MutexLock lock(state_->mutex);
    return state_->defaultUniqueID;
}

// The session is not registered here, so the controls cannot reach it yet; start() reads the State
// again to catch up.
std::unique_ptr<CameraCaptureSession>
SyntheticCameraBackend::openSession(const std::string& uniqueID, std::int64_t formatIndex,
                                    double frameRate) {
    MutexLock lock(state_->mutex);
    const CameraBackendDevice* device = state_->find(uniqueID);
    if (!device) {
        throw CameraBackendError(CameraBackendError::Kind::deviceNotFound,
                                 "No synthetic camera has the id " + uniqueID + ".");
    }
    if (state_->busy.contains(uniqueID)) {
        throw CameraBackendError(CameraBackendError::Kind::busy, "The synthetic camera is busy.");
    }
    const auto& format = formatAt(*device, formatIndex);
    // The session is shared so that the controls can reach it; the caller's handle stops it.
    auto session =
        std::make_shared<Session>(state_, uniqueID, format, streamingRate(format, frameRate));
    struct Handle final : CameraCaptureSession {
        explicit Handle(std::shared_ptr<Session> session) : session_(std::move(session)) {}
        // Stops explicitly, since forEachSession may hold another reference for a moment and the
        // session's own destructor would then run later.
        ~Handle() override { session_->stop(); }
        void start(FrameHandler onFrame, ErrorHandler onError) override {
            session_->start(std::move(onFrame), std::move(onError));
        }
        void applyFormat(std::int64_t index, double rate) override {
            session_->applyFormat(index, rate);
        }
        void stop() noexcept override { session_->stop(); }
        std::shared_ptr<Session> session_;
    };
    return std::make_unique<Handle>(std::move(session));
}

CameraBackend::ObserverToken
SyntheticCameraBackend::addDevicesChangedObserver(DevicesChangedObserver observer) {
    return observers_.add(std::move(observer));
}

void SyntheticCameraBackend::removeDevicesChangedObserver(ObserverToken token) noexcept {
    observers_.remove(token);
}

namespace {

// Applies the change with the State's lock released: setStalled may wait for a frame handler, and
// a handler calling applyFormat needs that lock. The strong references keep the sessions alive
// meanwhile. Expired entries are cleared on the way.
template <class Change>
void forEachSession(SyntheticCameraBackend::State& state, const std::string& uniqueID,
                    Change change) {
    std::vector<std::shared_ptr<SyntheticCameraBackend::Session>> sessions;
    {
        MutexLock lock(state.mutex);
        std::erase_if(state.sessions, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : state.sessions) {
            if (auto session = weak.lock(); session && session->uniqueID() == uniqueID) {
                sessions.push_back(std::move(session));
            }
        }
    }
    for (const auto& session : sessions) {
        change(*session);
    }
}

} // namespace

// A device with a known id is replaced in its place in the list. Its running sessions keep their
// pattern and rate until applyFormat reads the new formats.
void SyntheticCameraBackend::plug(CameraBackendDevice device) {
    {
        MutexLock lock(state_->mutex);
        auto found =
            std::find_if(state_->devices.begin(), state_->devices.end(),
                         [&](const auto& listed) { return listed.uniqueID == device.uniqueID; });
        if (found != state_->devices.end()) {
            *found = std::move(device);
        } else {
            state_->devices.push_back(std::move(device));
        }
    }
    // Called without the lock, so an observer may ask for devices() at once.
    observers_.notify();
}

void SyntheticCameraBackend::unplug(const std::string& uniqueID) {
    {
        MutexLock lock(state_->mutex);
        const auto removed = std::erase_if(
            state_->devices, [&](const auto& device) { return device.uniqueID == uniqueID; });
        // An id that is not listed changes nothing, and no observer is told.
        if (removed == 0) {
            return;
        }
    }
    // The device has left the list by now, so a session either registered earlier and is reached
    // here, or its start() fails.
    forEachSession(*state_, uniqueID, [](Session& session) { session.unplug(); });
    observers_.notify();
}

// Neither checks the id against the devices nor notifies the observers.
void SyntheticCameraBackend::setDefaultDevice(std::optional<std::string> uniqueID) {
    MutexLock lock(state_->mutex);
    state_->defaultUniqueID = std::move(uniqueID);
}

// The mark is kept for sessions started later. When a stall is set, the call returns after frames
// under way in the running sessions have been handed over, except from a frame's own handler.
void SyntheticCameraBackend::setStalled(const std::string& uniqueID, bool stalled) {
    {
        MutexLock lock(state_->mutex);
        if (stalled) {
            state_->stalled.insert(uniqueID);
        } else {
            state_->stalled.erase(uniqueID);
        }
    }
    forEachSession(*state_, uniqueID, [stalled](Session& session) { session.setStalled(stalled); });
}

// Makes openSession and start() refuse the id and reports the error to running sessions. Unlike
// setStalled, it does not wait for a frame under way.
void SyntheticCameraBackend::setBusy(const std::string& uniqueID, bool busy) {
    {
        MutexLock lock(state_->mutex);
        if (busy) {
            state_->busy.insert(uniqueID);
        } else {
            state_->busy.erase(uniqueID);
        }
    }
    forEachSession(*state_, uniqueID, [busy](Session& session) { session.setBusy(busy); });
}

// Sessions are asked one after another without the State's lock, so the count can already be out
// of date when it is returned.
std::size_t SyntheticCameraBackend::runningSessionCount(const std::string& uniqueID) const {
    std::size_t count = 0;
    forEachSession(*state_, uniqueID, [&](Session& session) { count += session.isRunning(); });
    return count;
}

} // namespace wexi

/*
 * Builds a RecorderService over fakes, so that a test can steer its paths and read back what it
 * asked of its collaborators. A test's command goes through ServiceHarness::send, which numbers
 * it, into the service; the service then calls the fakes, which log the call, in places run a hook
 * that may throw, and answer with settable values. Events travel the other way: a fake's send
 * plays the collaborator and delivers to the sink the service installed, while the service's own
 * events end in EventLog. Finalisations block in BlockingFinalizer until the test settles them, so
 * the harness must release them before it waits for the service to finish.
 */
#pragma once

// Scriptable stand-ins for every collaborator of the recorder service, and a harness that builds
// the service over them with a real session store in a temporary folder.

#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizing.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewing.hpp"
#include "RecorderMacCore/Permissions/PermissionRequesting.hpp"
#include "RecorderMacCore/Permissions/PermissionStatusProviding.hpp"
#include "RecorderMacCore/Service/RecorderService.hpp"
#include "Support/CallLog.hpp"
#include "Support/FakeCameraHub.hpp"
#include "Support/TemporaryFolder.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace wexi::service_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::CallLog;
using testing_support::FakeCameraHub;
using testing_support::Hook;
using testing_support::InstalledSink;

// A hook that throws `error` at the named operation.
template <class Error>
Hook failAt(std::string operation, Error error) {
    // The lambda owns its copies, so the hook may outlive the arguments. The error is thrown as
    // its declared type Error: given a std::runtime_error, the service sees exactly that type.
    return [operation = std::move(operation), error](std::string_view call) {
        // The whole text must match, arguments included: "setMicrophoneEnabled(true)" fails
        // switching on and lets switching off pass, while "setMicrophoneEnabled" alone would never
        // match.
        if (call == operation) {
            throw error;
        }
    };
}

// Operations that may fail go through run, which logs and then calls the hook. The noexcept ones
// only log, because an exception leaving them would end the test process.
class FakeCapture : public RecordingCapturing {
public:
    // With camera set, the two markup operations are answered by the base class instead of by this
    // fake.
    explicit FakeCapture(bool camera = false) : camera_(camera) {}

    void setEventSink(RecordingCaptureEventSink sink) noexcept override {
        log.record("setEventSink");
        sink_.set(std::move(sink));
    }
    RecordingStart start(const RecordingConfig& config, const std::string& sessionId) override {
        run("start");
        // Stored only once the hook has returned, so a start that the hook fails leaves the
        // earlier config and session id in place.
        startedConfig = config;
        startedSessionId = sessionId;
        return {startTime, markupOverlayIncluded};
    }
    void activate() noexcept override { log.record("activate"); }
    void pause() override { run("pause"); }
    void resume() override { run("resume"); }
    // An empty bubble is stored like a real one, so lastCameraBubble cannot tell "cleared" from
    // "never called"; the log can.
    void updateCaptureOverlays(
        const std::optional<CaptureOverlayConfig>& cameraBubble) noexcept override {
        log.record("updateCaptureOverlays");
        lastCameraBubble = cameraBubble;
    }
    // Answers the id that start was given, so a test can follow one session from start to finish;
    // the id is empty if no start got past its hook.
    std::string finishCapture() override {
        run("finishCapture");
        return startedSessionId;
    }
    void abort() noexcept override { log.record("abort"); }
    void sourceEnded() noexcept override {
        log.record("sourceEnded");
        // Runs on the caller's thread, inside the service's own call. The callback must not throw,
        // since this method is noexcept.
        if (whenSourceEnded) {
            whenSourceEnded();
        }
    }
    std::int64_t applyMarkup(const MarkupBatch& batch) override {
        // A camera capture leaves the answer to the base class: the call is still logged, but the
        // hook does not run and lastBatch stays as it was.
        if (camera_) {
            log.record("applyMarkup");
            return RecordingCapturing::applyMarkup(batch);
        }
        run("applyMarkup");
        lastBatch = batch;
        // Answers as if the whole batch had been applied: a batch with nextRevision 5 gives 5.
        return batch.nextRevision;
    }
    std::uint64_t captureMarkupBarrier() override {
        if (camera_) {
            log.record("captureMarkupBarrier");
            return RecordingCapturing::captureMarkupBarrier();
        }
        run("captureMarkupBarrier");
        return 41;
    }
    void setMicrophoneEnabled(bool enabled) override {
        // The argument is part of the operation's name, so that the log shows which way the switch
        // went and a hook can fail just one of the two.
        run(enabled ? "setMicrophoneEnabled(true)" : "setMicrophoneEnabled(false)");
    }
    void selectMicrophone(const std::string& deviceId) override {
        run("selectMicrophone(" + deviceId + ")");
    }

    // Sends an event through the sink the service installed, as the capture's dispatcher would.
    void send(const RecordingCaptureEvent& event) { sink_.deliver(event); }

    CallLog log;
    // Called with the same text as was logged; empty by default, which lets the operations
    // succeed.
    Hook hook;
    // Runs when the capture is told that its source ended.
    std::function<void()> whenSourceEnded;
    // Has a fraction of a second on purpose: a comparison with this time fails if the milliseconds
    // get lost on the way.
    WallTime startTime =
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 15min + 2s + 123ms;
    bool markupOverlayIncluded = false;
    RecordingConfig startedConfig{CaptureTarget::Display{""}};
    std::string startedSessionId;
    std::optional<CaptureOverlayConfig> lastCameraBubble;
    std::optional<MarkupBatch> lastBatch;

private:
    void run(std::string operation) {
        // Logged before the hook runs, so that an operation the hook fails still appears in the
        // log.
        log.record(operation);
        if (hook) {
            hook(operation);
        }
    }

    const bool camera_;
    InstalledSink<RecordingCaptureEvent> sink_;
};

// Resolves sources by simple text rules instead of real devices: one known display token, and a
// fixed prefix for microphones and for cameras. Anything else is refused with
// CaptureSourceCatalogError, as is a token the test has made unknown.
class FakeCatalog : public CaptureSourceCataloging {
public:
    // The list is always empty; only the requested type is echoed, which is enough to see that the
    // service passed the right one on.
    JSONValue list(RecorderSourceType sourceType) override {
        run("list");
        JSONValue::Object value;
        value["sourceType"] = std::string(rawValue(sourceType));
        value["sources"] = JSONValue::Array{};
        return JSONValue(std::move(value));
    }
    // With the default knownDisplay, "source_display_A" becomes "native-display-1", and the
    // microphone becomes "mic-unique" if the config includes one. Another display token throws. A
    // target that is no display comes back unchanged, whatever its id.
    RecordingConfig resolve(const RecordingConfig& config) override {
        run("resolve");
        if (const auto* display = config.target.display()) {
            if (display->sourceId != knownDisplay) {
                throw CaptureSourceCatalogError();
            }
            return config.retargeted(
                CaptureTarget::Display{"native-display-1"},
                config.includeMicrophone ? std::optional<std::string>("mic-unique") : std::nullopt);
        }
        return config;
    }
    std::string resolveMicrophone(const std::string& sourceId) override {
        run("resolveMicrophone");
        // rfind with position 0 tests for a prefix: "source_microphone_7" gives
        // "unique:source_microphone_7", while "mic-7" is refused. The "unique:" in front shows a
        // test whether the service used the resolved id or the raw one.
        if (sourceId.rfind("source_microphone_", 0) != 0) {
            throw CaptureSourceCatalogError();
        }
        return "unique:" + sourceId;
    }
    std::string resolveCamera(const std::string& sourceId) override {
        run("resolveCamera");
        // The same prefix test as for microphones: "camera:front" gives "unique:camera:front".
        if (sourceId.rfind("camera:", 0) != 0) {
            throw CaptureSourceCatalogError();
        }
        return "unique:" + sourceId;
    }

    // Public and changeable, so that a display which resolved once can be made unknown later in
    // the same test.
    std::string knownDisplay = "source_display_A";
    CallLog log;
    Hook hook;

private:
    void run(std::string operation) {
        log.record(operation);
        if (hook) {
            hook(operation);
        }
    }
};

class FakeMicrophonePreview : public MicrophonePreviewing {
public:
    void setEventSink(MicrophonePreviewEventSink sink) override {
        log.record("setEventSink");
        sink_.set(std::move(sink));
    }
    void start(const std::string& deviceID, const std::string& previewID) override {
        // The log holds the device, but the hook below gets plain "start", so failAt("start", ...)
        // fails the preview of any device.
        log.record("start(" + deviceID + ")");
        if (hook) {
            hook("start");
        }
        // Reached only if the hook did not throw; after a failed start this still names the
        // preview before it.
        lastPreviewID = previewID;
    }
    void stopPreview() noexcept override { log.record("stopPreview"); }
    void shutdown() noexcept override { log.record("shutdown"); }

    void send(const MicrophonePreviewEvent& event) { sink_.deliver(event); }

    CallLog log;
    Hook hook;
    std::string lastPreviewID;

private:
    InstalledSink<MicrophonePreviewEvent> sink_;
};

// One object serves both permission interfaces, so its single log shows status queries and
// requests in the order they came.
class FakePermissions : public PermissionStatusProviding, public PermissionRequesting {
public:
    PermissionSnapshot currentPermissions() override {
        log.record("currentPermissions");
        return snapshot;
    }
    PermissionRequestResult request(PermissionName permission) override {
        log.record("request(" + std::string(rawValue(permission)) + ")");
        // A request changes nothing in the snapshot; a test that wants a new status sets it
        // itself. The second value is true for screen recording alone.
        return {snapshot, permission == PermissionName::screenRecording};
    }

    // Three different statuses, so that two fields swapped on the way to the answer show up in a
    // comparison.
    PermissionSnapshot snapshot{PermissionStatus::authorized, PermissionStatus::denied,
                                PermissionStatus::notDetermined};
    CallLog log;
};

// A finalisation that blocks until the test settles it: each call waits for its own completion
// or failure, and its progress callback can be driven from the test.
class BlockingFinalizer : public SessionFinalizing {
public:
    // Shared by the service's thread blocked in retryFinalization and the test that settles it;
    // the shared pointer keeps it valid for whichever of the two lets go last.
    struct Call {
        std::string sessionId;
        Progress progress;
        // What the service asks of the export: to stop early.
        StopFlag stop;
        std::promise<RecordingCompletion> outcome;
        // A promise may be set only once and throws on a second try. The flag makes the first
        // outcome win and later ones do nothing, so releaseAll can run over calls the test has
        // already settled.
        std::once_flag settled;
        // Set when the call has returned to the service, whichever way.
        std::atomic<bool> returned{false};

        void complete(RecordingCompletion completion) {
            std::call_once(settled, [&] { outcome.set_value(std::move(completion)); });
        }
        template <class Error>
        void fail(Error error) {
            // The exception is kept in the promise and thrown again on the service's thread, by
            // outcome.get() in retryFinalization.
            std::call_once(settled, [&] { outcome.set_exception(std::make_exception_ptr(error)); });
        }
    };

    // Every call is listed, also one made after the test has ended (which fails at once).
    RecordingCompletion retryFinalization(const std::string& sessionId, Progress progress,
                                          StopFlag stop) override {
        auto call = std::make_shared<Call>();
        call->sessionId = sessionId;
        call->progress = std::move(progress);
        call->stop = stop;
        std::future<RecordingCompletion> outcome = call->outcome.get_future();
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            // Checked under the same lock as the insertion. So a call is either in the list when
            // releaseAll walks it or finds closed_ set here; none can slip between the two and
            // wait forever.
            if (closed_) {
                call->fail(std::runtime_error("the test has ended"));
            }
        }
        // All waiters are woken, because each may be waiting for a different call.
        changed_.notify_all();
        // The destructor sets the flag on a normal return and on an exception alike. It is
        // declared after `call`, so it runs while the Call still exists.
        struct Returned {
            Call& call;
            ~Returned() { call.returned = true; }
        } returned{*call};
        // Like the store's export, a call asked to stop fails at its next step unless the test
        // holds it on purpose.
        while (outcome.wait_for(2ms) != std::future_status::ready) {
            if (stop.isRequested() && honoursStop) {
                throw std::runtime_error("stopped early");
            }
        }
        return outcome.get();
    }

    // Set to false to keep a call waiting although the service asked it to stop. Atomic, because
    // the service's thread reads it while the test may change it.
    std::atomic<bool> honoursStop{true};

    // The n-th call (0-based), once it has been made.
    std::shared_ptr<Call> call(std::size_t index) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first sleep, so a call that was made earlier is found
        // at once. Index 0 needs one call in the list.
        const bool arrived = changed_.wait_for(lock, 10s, [&] { return calls_.size() > index; });
        if (!arrived) {
            neverCame("finalisation call " + std::to_string(index) + " never came");
        }
        return calls_[index];
    }
    // The n-th call (0-based) for one session, once it has been made.
    std::shared_ptr<Call> call(const std::string& sessionId, std::size_t occurrence = 0) {
        std::shared_ptr<Call> found;
        std::unique_lock lock(mutex_);
        const bool arrived = changed_.wait_for(lock, 10s, [&] {
            // Counts from zero at every wake-up, since the whole list is scanned again. For calls
            // a, b, a and occurrence 1 of "a", the first a raises the count to 1, b is not
            // counted, and the third call matches.
            std::size_t seen = 0;
            for (const auto& call : calls_) {
                if (call->sessionId == sessionId && seen++ == occurrence) {
                    found = call;
                    return true;
                }
            }
            return false;
        });
        if (!arrived) {
            neverCame("finalisation call for " + sessionId + " never came");
        }
        return found;
    }
    // Calls are never removed, so this also counts those that have finished or failed.
    std::size_t callCount() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Fails every call the test left waiting, so that no job outlives the test.
    void releaseAll() {
        std::lock_guard lock(mutex_);
        // Set before the loop and under the lock, so that calls arriving from now on fail by
        // themselves.
        closed_ = true;
        for (const auto& call : calls_) {
            call->fail(std::runtime_error("released at the end of the test"));
        }
    }

private:
    // A call that is late (a loaded machine) ends the test here. Settling a stand-in instead
    // would leave the real call waiting, and a step that then waits for its job (a delete, the
    // end of a replaced job) would wait forever instead of failing.
    [[noreturn]] static void neverCame(const std::string& what) {
        // Recorded before the throw, so the test fails even if something on the way catches the
        // exception.
        ADD_FAILURE() << what;
        throw std::runtime_error(what);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Call>> calls_;
    bool closed_ = false;
};

// Every event the service emitted, in the order the sink received them.
class EventLog {
public:
    void append(const RecorderEvent& event) {
        {
            // The lock ends before the notification, so a woken waiter does not run straight into
            // a held mutex.
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    std::vector<RecorderEvent> events() const {
        // Hands out a copy, so the caller can walk it while the service goes on appending.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<RecorderEvent> named(RecorderEventName name) const {
        std::vector<RecorderEvent> matching;
        // Works on the copy from events(); holding the mutex here would deadlock, because events()
        // locks it as well.
        for (const auto& event : events()) {
            if (event.event == name) {
                matching.push_back(event);
            }
        }
        return matching;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Waits until `count` events have arrived; false after a generous limit (a hang).
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        // More events than asked for also count, and so do those that came before the wait.
        return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
    }
    bool waitFor(RecorderEventName name) {
        std::unique_lock lock(mutex_);
        // Looks at the whole history: if an event of this name came earlier, the answer is true at
        // once. To wait for a second one, use waitForCount.
        return changed_.wait_for(lock, 10s, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const RecorderEvent& event) { return event.event == name; });
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecorderEvent> events_;
};

// The service over fakes; the session store is real and lives in a temporary folder. Captures
// made by the factories are kept, newest last.
class ServiceHarness {
public:
    // Without a hub or a store the service gets a null pointer in its place. An empty clock means
    // the system's wall clock.
    explicit ServiceHarness(bool withHub = true, bool withStore = true, WallClock clock = {}) {
        store = withStore ? std::make_shared<SessionArtifactStore>(folder.path() / "sessions")
                          : nullptr;
        hub = withHub ? std::make_shared<FakeCameraHub>() : nullptr;
        const auto captureFactory = [this](bool camera) {
            auto capture = std::make_shared<FakeCapture>(camera);
            // Copied when the capture is made, so it must be set before the command that starts a
            // recording. It applies to every later capture too, until the test changes it.
            if (nextCaptureHook) {
                capture->hook = nextCaptureHook;
            }
            std::lock_guard lock(capturesMutex);
            captures.push_back(capture);
            return capture;
        };
        // Both factories drop the store and hub they are offered and differ only in the camera
        // flag. They and the event sink hold `this`, so the harness must stay where it is for as
        // long as the service lives.
        service = RecorderService::create({
            .permissionStatusProvider = permissions,
            .permissionRequester = permissions,
            .sourceCatalog = catalog,
            .microphonePreview = preview,
            .captureFactory = [captureFactory](const std::shared_ptr<SessionArtifactStore>&)
                -> std::shared_ptr<RecordingCapturing> { return captureFactory(false); },
            .cameraCaptureFactory = [captureFactory](const std::shared_ptr<SessionArtifactStore>&,
                                                     const std::shared_ptr<CameraDeviceHubbing>&)
                -> std::shared_ptr<RecordingCapturing> { return captureFactory(true); },
            .eventSink = [this](const RecorderEvent& event) { events.append(event); },
            .cameraHub = hub,
            .artifactStore = store,
            .finalizer = finalizer,
            .clock = clock ? std::move(clock) : systemWallClock(),
        });
    }
    ~ServiceHarness() {
        if (service) {
            // Must come before the wait: a finalisation the test left open would otherwise never
            // return, and the wait would not end.
            finalizer->releaseAll();
            service->waitForFinalizations();
        }
    }

    std::shared_ptr<FakeCapture> lastCapture() {
        std::lock_guard lock(capturesMutex);
        // Null if the service has not made a capture yet.
        return captures.empty() ? nullptr : captures.back();
    }

    RecorderResult send(RecorderCommand command) {
        // Replaces any id the test put in: the first command is "r1", the next "r2". The counter
        // has no lock, so commands belong on one thread.
        command.requestId = "r" + std::to_string(++requestCounter);
        return service->handle(command);
    }
    RecorderResult send(RecorderCommandName::Named name,
                        std::optional<std::string> sessionId = std::nullopt) {
        RecorderCommand command;
        command.command = name;
        command.sessionId = std::move(sessionId);
        return send(std::move(command));
    }

    // The default token is the one FakeCatalog knows, so a recording started without arguments
    // resolves; any other token is refused unless knownDisplay is changed to match.
    static RecordingConfig displayConfig(std::string displayToken = "source_display_A") {
        RecordingConfig config{CaptureTarget::Display{std::move(displayToken)}};
        config.includeMicrophone = true;
        return config;
    }
    RecorderResult startRecording(RecordingConfig config = displayConfig()) {
        RecorderCommand command;
        command.command = RecorderCommandName::Named::recordingStart;
        command.config = std::move(config);
        return send(std::move(command));
    }
    // Starts a display recording that must succeed; answers its session id.
    std::string startedSession() {
        const RecorderResult result = startRecording();
        EXPECT_TRUE(result.ok) << (result.error ? rawValue(result.error->code) : "");
        const auto* object = result.value ? result.value->object() : nullptr;
        if (!object || !object->count("sessionId")) {
            ADD_FAILURE() << "no session id";
            // Answers an empty id after recording the failure, so the test carries on from here
            // instead of stopping.
            return {};
        }
        return *object->at("sessionId").string();
    }
    JSONValue::Object snapshot() {
        const RecorderResult result = send(RecorderCommandName::Named::sessionSnapshot);
        EXPECT_TRUE(result.ok);
        return *result.value->object();
    }

    // Declared first and so destroyed last, after the store and the service that use the folder
    // are gone.
    testing_support::TemporaryFolder folder{"service"};
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
    std::shared_ptr<FakeMicrophonePreview> preview = std::make_shared<FakeMicrophonePreview>();
    std::shared_ptr<FakeCameraHub> hub;
    std::shared_ptr<SessionArtifactStore> store;
    std::shared_ptr<BlockingFinalizer> finalizer = std::make_shared<BlockingFinalizer>();
    EventLog events;
    Hook nextCaptureHook;
    std::mutex capturesMutex;
    // Keeps each capture alive after the service lets go of it, so its log can still be read.
    std::vector<std::shared_ptr<FakeCapture>> captures;
    // Declared after the members its callbacks use, so the harness drops it before the event log
    // and the capture list are destroyed.
    std::shared_ptr<RecorderService> service;
    int requestCounter = 0;
};

inline std::optional<RecorderStableErrorCode> errorCode(const RecorderResult& result) {
    // Empty when there is no error, so a test can compare the code directly without first checking
    // that there is one.
    return result.error ? std::optional(result.error->code) : std::nullopt;
}

inline std::optional<std::string> diagnostic(const RecorderResult& result) {
    // Empty both for a success and for an error that carries no diagnostic.
    return result.error ? result.error->diagnostic : std::nullopt;
}

inline std::string text(const JSONValue& value) {
    const std::string* string = value.string();
    // A value of the wrong type gives a marker text instead of a null dereference, so the
    // comparison fails with a readable message.
    return string ? *string : std::string("<not a string>");
}

inline double number(const JSONValue& value) {
    const double* found = value.number();
    // The fallback plays the same part as the marker in text(): a value that is no number shows up
    // as a failed comparison.
    return found ? *found : -12345;
}

} // namespace wexi::service_testing

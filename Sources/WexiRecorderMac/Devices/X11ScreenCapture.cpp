/*
 * Lists an X display's monitors and visible windows, and builds recording streams from a filter
 * and a configuration. makeStream() translates both into the X11 stream's own terms and adds an
 * audio source when asked; nothing runs until startCapture(). From then on frames and sound arrive
 * from two separate sources and meet in one output, and the end of either is reported as the end
 * of the stream. The listing uses a connection shared under a mutex, while streams get only the
 * display's name.
 */
#include "WexiRecorderMac/Devices/X11ScreenCapture.hpp"

#include "Platform/X11/X11ScreenStream.hpp"
#include "Platform/X11/X11SourceLister.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include <signal.h>

namespace wexi {

namespace {

// The excepted windows matter only beside an excluded process, so without one the result is empty
// and no window is left out.
X11WindowExclusion exclusionOf(const DisplayContentFilter& filter) {
    X11WindowExclusion exclusion;
    if (filter.excludedApplicationProcessId) {
        exclusion.excludedProcessId = *filter.excludedApplicationProcessId;
        for (const ShareableWindow& window : filter.exceptingWindows) {
            exclusion.exceptedWindowIds.push_back(window.windowID);
        }
    }
    return exclusion;
}

// Rounds instead of cutting off, so a coordinate that arithmetic left at 99.9999 becomes 100 and
// not 99.
std::int32_t wholePixels(double value) {
    return static_cast<std::int32_t>(std::lround(value));
}

// One recording: the frame stream of the display, and the system audio beside it.
class X11CaptureStream final : public ScreenCaptureStream,
                               public std::enable_shared_from_this<X11CaptureStream> {
public:
    X11CaptureStream(X11ScreenStreamConfiguration configuration,
                     std::unique_ptr<SystemAudioStreaming> systemAudio,
                     ScreenCaptureStreamOutput output)
        : frames_(std::move(configuration)), systemAudio_(std::move(systemAudio)),
          output_(std::move(output)) {}

    // The callbacks hold a bare pointer to this object and use output_, which as the last member
    // is destroyed first. Both sources therefore have to stop before any member goes. This also
    // runs after an explicit stopCapture(), so the sources are stopped a second time.
    ~X11CaptureStream() override { stopCapture(); }

    void startCapture() override {
        frames_.start(
            [this](VideoFrame frame) {
                output_.screen(ScreenFrameSample{std::move(frame), ScreenFrameStatus::complete});
            },
            [this](const X11StreamEnd& end) {
                output_.stopped(*this, std::make_exception_ptr(std::runtime_error(end.message)));
            });
        if (systemAudio_) {
            // The frames are already running at this point. If the audio cannot start they are
            // stopped again, so a failed start leaves no half recording behind, and the caller
            // gets the original exception.
            try {
                systemAudio_->start(
                    [this](AudioSampleBuffer buffer) { output_.audio(std::move(buffer)); },
                    [this](const std::string& reason) {
                        output_.stopped(*this, std::make_exception_ptr(std::runtime_error(
                                                   "system audio ended: " + reason)));
                    });
            } catch (...) {
                frames_.stop();
                throw;
            }
        }
    }

    void stopCapture() override {
        frames_.stop();
        if (systemAudio_) {
            systemAudio_->stop();
        }
    }

    // Only the exclusion is taken over; the display and the region stay as makeStream() set them.
    void updateContentFilter(const DisplayContentFilter& filter) override {
        frames_.updateExclusion(exclusionOf(filter));
    }

private:
    X11ScreenStream frames_;
    const std::unique_ptr<SystemAudioStreaming> systemAudio_;
    const ScreenCaptureStreamOutput output_;
};

} // namespace

// The lister is given the member, not the parameter, which has been moved from by then. This
// relies on displayName_ being declared before lister_.
X11ScreenCapture::X11ScreenCapture(std::string displayName,
                                   SystemAudioStreamFactory makeSystemAudio)
    : displayName_(std::move(displayName)), makeSystemAudio_(std::move(makeSystemAudio)),
      lister_(std::make_unique<X11SourceLister>(displayName_)) {}

// Defined here because the header only forward-declares X11SourceLister, and the owning pointer
// needs the whole type to delete it.
X11ScreenCapture::~X11ScreenCapture() = default;

ShareableContent X11ScreenCapture::shareableContent() {
    // Held across both listings, since they use the same connection.
    MutexLock lock(listerMutex_);
    ShareableContent content;
    for (const X11Display& display : lister_->listDisplays()) {
        content.displays.push_back(ShareableDisplay{display.id, double(display.frame.width),
                                                    double(display.frame.height),
                                                    display.scaleFactor});
    }
    for (const X11Window& window : lister_->listWindows()) {
        // A hidden window is skipped before its process is looked at, so a process with no window
        // on screen is missing from the process ids as well.
        if (!window.isOnScreen) {
            continue;
        }
        ShareableWindow shared{.windowID = window.id};
        // A window whose owner is unknown is still listed, only without a process id.
        if (window.ownerProcessId > 0) {
            shared.ownerProcessId = window.ownerProcessId;
            // Each process is added once, in the order its first window appears: owners 40, 52, 40
            // give 40, 52.
            if (std::find(content.applicationProcessIds.begin(),
                          content.applicationProcessIds.end(),
                          window.ownerProcessId) == content.applicationProcessIds.end()) {
                content.applicationProcessIds.push_back(window.ownerProcessId);
            }
        }
        // X11 has no "no title": an empty one stands for it.
        if (!window.title.empty()) {
            shared.title = window.title;
        }
        content.windows.push_back(std::move(shared));
    }
    return content;
}

// Signal 0 delivers nothing and only checks that the process can be reached. errno is read only
// after kill has failed, when it is meaningful.
bool X11ScreenCapture::knowsApplicationProcess(std::int32_t processId) {
    // A process of another user still answers, with EPERM; 0 and below name groups, not one
    // process.
    return processId > 0 && (::kill(processId, 0) == 0 || errno == EPERM);
}

std::shared_ptr<ScreenCaptureStream>
X11ScreenCapture::makeStream(const DisplayContentFilter& filter,
                             const ScreenStreamConfiguration& config,
                             ScreenCaptureStreamOutput output) {
    X11ScreenStreamConfiguration frames;
    frames.displayName = displayName_;
    frames.displayId = filter.display.displayID;
    // A point is a pixel here, and the region arrives aligned to whole pixels.
    if (config.sourceRect) {
        frames.sourceRect =
            X11Rect{wholePixels(config.sourceRect->x), wholePixels(config.sourceRect->y),
                    wholePixels(config.sourceRect->width), wholePixels(config.sourceRect->height)};
    }
    frames.outputSize = X11Size{config.width, config.height};
    // The stream counts in nanoseconds: an interval of 1/50 second becomes 20,000,000. One that is
    // invalid, zero or negative leaves the stream's default in place.
    const MediaTime interval = config.minimumFrameInterval.convertScale(MediaTime::nanosecondScale);
    if (interval.isNumeric() && interval.value > 0) {
        frames.minimumFrameIntervalNanoseconds = interval.value;
    }
    frames.showsCursor = config.showsCursor;
    frames.exclusion = exclusionOf(filter);
    std::unique_ptr<SystemAudioStreaming> systemAudio;
    if (config.capturesAudio) {
        // Audio that was asked for but has no factory fails the whole call, so a recording does
        // not go ahead silently without its sound.
        if (!makeSystemAudio_) {
            throw std::runtime_error("system audio is not available");
        }
        systemAudio = makeSystemAudio_(config);
    }
    return std::make_shared<X11CaptureStream>(std::move(frames), std::move(systemAudio),
                                              std::move(output));
}

} // namespace wexi

/*
 * Turns the V4L2 enumerator's capture devices into the camera layer's listing and opens a session
 * on one of them. Listing and opening both enumerate afresh and both go through
 * streamableFormats(), which makes a format index taken from a listing valid for openSession() as
 * long as the device reports the same formats. Pure static helpers do the translation of pixel
 * codes, ids and frame rates, so they need no device. Changes in the device folder reach observers
 * through a watcher that the first registration starts and the destructor ends.
 */
#include "WexiRecorderMac/Devices/V4L2CameraBackend.hpp"

#include "Platform/Base/Log.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "WexiRecorderMac/Devices/V4L2CameraSession.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include <linux/videodev2.h>

namespace wexi {

namespace {

// V4L2 keeps the first character in the lowest byte, the camera layer in the highest, so the four
// bytes are reversed: 'GREY' comes in as 0x59455247 and leaves as 0x47524559.
std::uint32_t readingOrder(std::uint32_t v4l2PixelFormat) {
    return (v4l2PixelFormat & 0xFF) << 24 | ((v4l2PixelFormat >> 8) & 0xFF) << 16 |
           ((v4l2PixelFormat >> 16) & 0xFF) << 8 | ((v4l2PixelFormat >> 24) & 0xFF);
}

// Frames a second from a time per frame; none for a time of zero.
std::optional<double> rate(const V4L2Fraction& interval) {
    // Either zero makes the fraction unusable: a zero numerator would divide by zero, a zero
    // denominator would give a rate of 0. Callers skip such an interval.
    if (interval.numerator == 0 || interval.denominator == 0) {
        return std::nullopt;
    }
    // The fraction is seconds per frame, so the rate is its inverse: 1/30 gives 30, 1001/30000
    // gives about 29.97.
    return static_cast<double>(interval.denominator) / static_cast<double>(interval.numerator);
}

} // namespace

V4L2CameraBackend::V4L2CameraBackend(std::shared_ptr<V4L2DeviceIO> io,
                                     std::filesystem::path deviceFolder)
    : io_(std::move(io)), enumerator_(io_), deviceFolder_(std::move(deviceFolder)) {}

V4L2CameraBackend::~V4L2CameraBackend() {
    // The watcher's thread reaches the observers: it ends first.
    MutexLock lock(watcherMutex_);
    watcher_.reset();
}

std::uint32_t V4L2CameraBackend::subtype(std::uint32_t v4l2PixelFormat) {
    switch (v4l2PixelFormat) {
    case V4L2_PIX_FMT_YUYV:
        return CameraFormatIdentity::subtypeYUVS;
    case V4L2_PIX_FMT_MJPEG:
        return CameraFormatIdentity::subtypeOpenDMLJPEG;
    case V4L2_PIX_FMT_JPEG:
        return CameraFormatIdentity::subtypeJPEG;
    case V4L2_PIX_FMT_NV12:
        return CameraFormatIdentity::subtype420v;
    default:
        // A format without a code of its own still gets a distinct, readable one. Only formats
        // that pass isStreamable() reach this through the listing, and those are all named above.
        return readingOrder(v4l2PixelFormat);
    }
}

bool V4L2CameraBackend::isStreamable(std::uint32_t v4l2PixelFormat) {
    return v4l2PixelFormat == V4L2_PIX_FMT_YUYV || v4l2PixelFormat == V4L2_PIX_FMT_MJPEG ||
           v4l2PixelFormat == V4L2_PIX_FMT_JPEG || v4l2PixelFormat == V4L2_PIX_FMT_NV12;
}

// The one place that decides which formats count and in what order. Leaving a format out here
// shifts the index of those after it for the listing and the session alike: a device with an
// unstreamable format first and YUYV second has YUYV at index 0.
std::vector<V4L2CameraBackend::StreamableFormat>
V4L2CameraBackend::streamableFormats(const V4L2CaptureDevice& device) {
    std::vector<StreamableFormat> formats;
    for (const V4L2PixelFormat& format : device.formats) {
        if (!isStreamable(format.fourcc)) {
            continue;
        }
        for (const V4L2FrameSize& size : format.sizes) {
            formats.push_back({format.fourcc, size.width, size.height, size.intervals});
        }
    }
    return formats;
}

std::vector<CameraBackendDevice>
V4L2CameraBackend::cameraDevices(const std::vector<V4L2CaptureDevice>& devices) {
    std::vector<CameraBackendDevice> cameras;
    std::map<std::string, int> seen;
    for (const V4L2CaptureDevice& device : devices) {
        CameraBackendDevice camera;
        camera.localizedName = device.card;
        // A device that reports no bus falls back to its node path, so the part after the "@" is
        // not empty merely because the bus is unknown.
        camera.uniqueID =
            device.card + "@" + (device.busInfo.empty() ? device.node.string() : device.busInfo);
        // Two capture nodes of one device in one place: told apart by their order.
        if (const int earlier = seen[camera.uniqueID]++; earlier > 0) {
            // The count is kept under the id without a suffix. The first device keeps the plain
            // id, the second gets "#2", the third "#3".
            camera.uniqueID += "#" + std::to_string(earlier + 1);
        }
        for (const StreamableFormat& format : streamableFormats(device)) {
            CameraBackendFormat listed{format.width, format.height, subtype(format.fourcc), {}};
            for (const V4L2FrameIntervalRange& interval : format.intervals) {
                // The shortest time per frame is the highest rate, so the ends swap: intervals
                // from 1/30 to 1/5 second become the range 5 to 30.
                const auto fastest = rate(interval.shortest);
                const auto slowest = rate(interval.longest);
                if (fastest && slowest) {
                    listed.frameRateRanges.push_back({*slowest, *fastest});
                }
            }
            // Added even when no rate range was usable. Dropping it would put the listing's
            // indices out of step with streamableFormats().
            camera.formats.push_back(std::move(listed));
        }
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

V4L2Fraction
V4L2CameraBackend::frameInterval(double frameRate,
                                 const std::vector<V4L2FrameIntervalRange>& intervals) {
    // Written as a negated comparison so that NaN is caught too; infinity fails the second test.
    if (!(frameRate > 0) || !std::isfinite(frameRate)) {
        return {};
    }
    // The rate in thousandths of a frame a second, so that 29.97 stays 29.97.
    const auto exact = [](double rate) {
        // The lower bound of 1 keeps the denominator above zero for tiny rates. 29.97 becomes
        // 29970, shares the divisor 10 with 1000 and gives 100/2997; 30 becomes 30000 and gives
        // 1/30.
        const auto perThousand = static_cast<std::uint32_t>(
            std::clamp(std::llround(rate * 1000), 1LL, static_cast<long long>(UINT32_MAX)));
        const std::uint32_t divisor = std::gcd(1000u, perThousand);
        return V4L2Fraction{1000 / divisor, perThousand / divisor};
    };
    std::optional<V4L2Fraction> best;
    double bestDistance = 0;
    for (const V4L2FrameIntervalRange& interval : intervals) {
        const auto fastest = rate(interval.shortest);
        const auto slowest = rate(interval.longest);
        if (!fastest || !slowest) {
            continue;
        }
        // Each range offers its closest point. For 5 to 30 frames a second, a request of 60 keeps
        // the shortest interval, 3 takes the longest, and 24 lies inside and is asked for exactly,
        // at distance 0.
        V4L2Fraction candidate = interval.shortest;
        double candidateRate = *fastest;
        if (frameRate <= *slowest) {
            candidate = interval.longest;
            candidateRate = *slowest;
        } else if (frameRate < *fastest) {
            candidate = exact(frameRate);
            candidateRate = frameRate;
        }
        const double distance = std::abs(candidateRate - frameRate);
        // The strict comparison lets the earlier range win a tie. With single rates of 15 and 30
        // and a request of 24, the distances are 9 and 6, so 30 is taken.
        if (!best || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // With no usable interval listed, the requested rate itself is put to the driver.
    return best ? *best : exact(frameRate);
}

std::vector<CameraBackendDevice> V4L2CameraBackend::devices() {
    return cameraDevices(enumerator_.enumerate());
}

std::optional<std::string> V4L2CameraBackend::defaultDeviceUniqueID() {
    const auto cameras = devices();
    if (cameras.empty()) {
        return std::nullopt;
    }
    return cameras.front().uniqueID;
}

std::unique_ptr<CameraCaptureSession> V4L2CameraBackend::openSession(const std::string& uniqueID,
                                                                     std::int64_t formatIndex,
                                                                     double frameRate) {
    // Enumerated once for both lists: cameraDevices() adds exactly one camera per device, so the
    // same index names the same camera in each. A second enumeration could see a camera come or go
    // and break that pairing.
    const auto devices = enumerator_.enumerate();
    const auto cameras = cameraDevices(devices);
    for (std::size_t index = 0; index < cameras.size(); ++index) {
        if (cameras[index].uniqueID == uniqueID) {
            return std::make_unique<V4L2CameraSession>(io_, devices[index].node,
                                                       streamableFormats(devices[index]),
                                                       formatIndex, frameRate);
        }
    }
    throw CameraBackendError(CameraBackendError::Kind::deviceNotFound,
                             "No camera has the id " + uniqueID + ".");
}

CameraBackend::ObserverToken
V4L2CameraBackend::addDevicesChangedObserver(DevicesChangedObserver observer) {
    // Registered before the watcher starts, so a change seen right after the start already reaches
    // this observer. If the watcher cannot start, the pointer stays null and the next registration
    // tries again.
    const auto token = observers_.add(std::move(observer));
    MutexLock lock(watcherMutex_);
    if (!watcher_) {
        try {
            watcher_ =
                std::make_unique<V4L2DeviceWatcher>([this] { observers_.notify(); }, deviceFolder_);
        } catch (const std::exception& error) {
            // Listing still works; cameras coming and going show at the next listing.
            logLine(LogPrefix::recorder,
                    std::string("camera changes cannot be watched: ") + error.what());
        }
    }
    return token;
}

// The watcher keeps running after the last observer leaves; the destructor ends it.
void V4L2CameraBackend::removeDevicesChangedObserver(ObserverToken token) noexcept {
    observers_.remove(token);
}

} // namespace wexi

/*
 * Lets code that lists and opens cameras run without hardware. A map from node path to description
 * stands in for the device folder, and opening a path yields a node that answers from its own copy
 * of that description. The node handles the capability and enumeration requests itself and passes
 * other requests, mapping and polling to the optional stream. The stream is held by shared
 * pointer, so the test and the nodes opened on it see the same state. Other edits to a description
 * reach just the nodes opened after them.
 */
#pragma once

// Scripted V4L2 devices: each node answers VIDIOC_QUERYCAP and the three enumerations from a
// description, and EINVAL past the end of each list, as drivers do.

#include "Platform/V4L2/V4L2DeviceIO.hpp"
#include "V4L2/FakeV4L2Stream.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <linux/videodev2.h>

namespace wexi::testing {

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return v4l2_fourcc(a, b, c, d);
}

// Intervals are seconds a frame, so the shortest one is the highest rate: {1, 60} to {1, 5} runs
// from 60 down to 5 frames a second.
struct FakeStepwise {
    v4l2_fract shortest{};
    v4l2_fract longest{};
    bool continuous = false;
};

struct FakeSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Discrete intervals, a stepwise range, or nothing (the driver does not enumerate them).
    std::variant<std::vector<v4l2_fract>, FakeStepwise, std::monostate> intervals =
        std::vector<v4l2_fract>{{1, 30}};
};

// Reported as a single entry whose range is passed on unchanged. The flag changes nothing but the
// reported type, so a continuous range has to carry steps of 1 itself.
struct FakeSizeRange {
    v4l2_frmsize_stepwise range{};
    bool continuous = false;
};

// Left alone, sizes holds an empty list, and the first size query for the format already gets
// EINVAL.
struct FakeFormat {
    std::uint32_t pixelFormat = 0;
    std::string description;
    std::variant<std::vector<FakeSize>, FakeSizeRange> sizes;
    // Intervals of every size of a stepwise range.
    std::vector<v4l2_fract> rangeIntervals = {{1, 30}};
};

struct FakeDevice {
    std::string driver = "uvcvideo";
    std::string card = "Fake Camera";
    std::string busInfo = "usb-0000:00:14.0-1";
    // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in and describes this node,
    // while capabilities covers the whole device.
    std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    std::uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<FakeFormat> formats;
    bool opens = true;
    // Why it does not open (errno).
    int openError = ENOENT;
    // The device's streaming side; without one it only answers the queries.
    std::shared_ptr<FakeV4L2Stream> stream;
    // When false, VIDIOC_QUERYCAP gets ENOTTY, as from a node that is not a V4L2 device.
    bool answersQueryCap = true;
    // A broken driver that reports formats without end.
    bool endlessFormats = false;
};

// One open handle on a device. Constructor and destructor report to the stream in pairs, and a
// copy would add a close without an open, so copying is deleted.
class FakeV4L2Node final : public V4L2Node {
public:
    explicit FakeV4L2Node(const FakeDevice& device) : device_(device) {
        if (device_.stream) {
            device_.stream->nodeOpened();
        }
    }
    ~FakeV4L2Node() override {
        if (device_.stream) {
            device_.stream->nodeClosed();
        }
    }
    FakeV4L2Node(const FakeV4L2Node&) = delete;
    FakeV4L2Node& operator=(const FakeV4L2Node&) = delete;

    // poll() ignores a negative descriptor, so a node without a stream never turns readable.
    int pollDescriptor() const override {
        return device_.stream ? device_.stream->descriptor() : -1;
    }
    V4L2Mapping map(std::size_t length, std::uint32_t offset) override {
        return device_.stream ? device_.stream->map(length, offset) : V4L2Node::map(length, offset);
    }

    // Returns 0 or the error code itself, not -1 with errno set. An unplugged stream is checked
    // for first, so that even the queries answered from the description fail with ENODEV.
    int control(unsigned long request, void* argument) override {
        if (device_.stream && device_.stream->gone()) {
            return ENODEV;
        }
        switch (request) {
        case VIDIOC_QUERYCAP:
            return queryCap(*static_cast<v4l2_capability*>(argument));
        case VIDIOC_ENUM_FMT:
            return enumFormat(*static_cast<v4l2_fmtdesc*>(argument));
        case VIDIOC_ENUM_FRAMESIZES:
            return enumSizes(*static_cast<v4l2_frmsizeenum*>(argument));
        case VIDIOC_ENUM_FRAMEINTERVALS:
            return enumIntervals(*static_cast<v4l2_frmivalenum*>(argument));
        default:
            // ENOTTY is the kernel's answer to a request that a driver does not implement.
            return device_.stream ? device_.stream->control(request, argument) : ENOTTY;
        }
    }

private:
    // Clears the field first, so shorter text ends in zeros. Text that fills the field gets no
    // terminating zero: a 16-character driver name takes all 16 bytes, and a reader has to stop at
    // the field's size.
    static void copy(__u8* target, std::size_t size, const std::string& text) {
        std::memset(target, 0, size);
        std::memcpy(target, text.data(), std::min(size, text.size()));
    }

    int queryCap(v4l2_capability& capability) {
        if (!device_.answersQueryCap) {
            return ENOTTY;
        }
        copy(capability.driver, sizeof capability.driver, device_.driver);
        copy(capability.card, sizeof capability.card, device_.card);
        copy(capability.bus_info, sizeof capability.bus_info, device_.busInfo);
        capability.capabilities = device_.capabilities;
        capability.device_caps = device_.deviceCaps;
        return 0;
    }

    const FakeFormat* format(std::uint32_t pixelFormat) const {
        for (const auto& format : device_.formats) {
            if (format.pixelFormat == pixelFormat) {
                return &format;
            }
        }
        return nullptr;
    }

    int enumFormat(v4l2_fmtdesc& query) {
        if (query.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return EINVAL;
        }
        // The index is ignored and success returned each time, so a caller that waits for EINVAL
        // never finishes and needs a limit of its own.
        if (device_.endlessFormats) {
            query.pixelformat = fourcc('Y', 'U', 'Y', 'V');
            return 0;
        }
        if (query.index >= device_.formats.size()) {
            return EINVAL;
        }
        const auto& format = device_.formats[query.index];
        query.pixelformat = format.pixelFormat;
        copy(query.description, sizeof query.description, format.description);
        return 0;
    }

    int enumSizes(v4l2_frmsizeenum& query) {
        const FakeFormat* found = format(query.pixel_format);
        if (!found) {
            return EINVAL;
        }
        // A range is one entry, so index 1 already ends the enumeration.
        if (const auto* range = std::get_if<FakeSizeRange>(&found->sizes)) {
            if (query.index != 0) {
                return EINVAL;
            }
            query.type =
                range->continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
            query.stepwise = range->range;
            return 0;
        }
        const auto& sizes = std::get<std::vector<FakeSize>>(found->sizes);
        if (query.index >= sizes.size()) {
            return EINVAL;
        }
        query.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        query.discrete.width = sizes[query.index].width;
        query.discrete.height = sizes[query.index].height;
        return 0;
    }

    // Finds the interval list that fits the asked format and size, then answers by index. Stepwise
    // and unlisted intervals return from inside the loop, as they have no list to index.
    int enumIntervals(v4l2_frmivalenum& query) {
        const FakeFormat* found = format(query.pixel_format);
        if (!found) {
            return EINVAL;
        }
        const std::vector<v4l2_fract>* discrete = nullptr;
        // The asked width and height are not compared with the range: any size gets the same list.
        if (std::holds_alternative<FakeSizeRange>(found->sizes)) {
            discrete = &found->rangeIntervals;
        } else {
            for (const auto& size : std::get<std::vector<FakeSize>>(found->sizes)) {
                if (size.width != query.width || size.height != query.height) {
                    continue;
                }
                if (const auto* stepwise = std::get_if<FakeStepwise>(&size.intervals)) {
                    // As with size ranges, the whole stepwise answer is entry 0.
                    if (query.index != 0) {
                        return EINVAL;
                    }
                    query.type = stepwise->continuous ? V4L2_FRMIVAL_TYPE_CONTINUOUS
                                                      : V4L2_FRMIVAL_TYPE_STEPWISE;
                    query.stepwise.min = stepwise->shortest;
                    query.stepwise.max = stepwise->longest;
                    query.stepwise.step = {1, 1};
                    return 0;
                }
                if (std::holds_alternative<std::monostate>(size.intervals)) {
                    // Says that the request is unsupported, which a caller can tell from EINVAL,
                    // the end of a list.
                    return ENOTTY;
                }
                discrete = &std::get<std::vector<v4l2_fract>>(size.intervals);
            }
        }
        // A size that the format does not have leaves discrete null and gets the same answer as an
        // index past the end.
        if (!discrete || query.index >= discrete->size()) {
            return EINVAL;
        }
        query.type = V4L2_FRMIVAL_TYPE_DISCRETE;
        query.discrete = (*discrete)[query.index];
        return 0;
    }

    FakeDevice device_;
};

class FakeV4L2DeviceIO final : public V4L2DeviceIO {
public:
    std::map<std::string, FakeDevice> devices;

    // Nodes come in the map's text order, so /dev/video10 precedes /dev/video2. Those set not to
    // open are listed too.
    std::vector<std::filesystem::path> deviceNodes() override {
        std::vector<std::filesystem::path> nodes;
        for (const auto& [node, device] : devices) {
            nodes.emplace_back(node);
        }
        return nodes;
    }

    // A null result carries its reason in errno: ENOENT for an unknown path, otherwise the
    // description's openError.
    std::unique_ptr<V4L2Node> open(const std::filesystem::path& node) override {
        const auto found = devices.find(node.string());
        if (found == devices.end() || !found->second.opens) {
            errno = found == devices.end() ? ENOENT : found->second.openError;
            return nullptr;
        }
        return std::make_unique<FakeV4L2Node>(found->second);
    }
};

} // namespace wexi::testing

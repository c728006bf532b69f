#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace wexi {

// Memory of a device's buffer mapped into the process, unmapped when dropped.
class V4L2Mapping {
public:
    using Release = std::function<void(std::uint8_t* data, std::size_t length)>;

    V4L2Mapping() = default;
    V4L2Mapping(std::uint8_t* data, std::size_t length, Release release)
        : data_(data), length_(length), release_(std::move(release)) {}
    ~V4L2Mapping() { reset(); }
    V4L2Mapping(V4L2Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)),
          release_(std::move(other.release_)) {}
    V4L2Mapping& operator=(V4L2Mapping&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            length_ = std::exchange(other.length_, 0);
            release_ = std::move(other.release_);
        }
        return *this;
    }
    V4L2Mapping(const V4L2Mapping&) = delete;
    V4L2Mapping& operator=(const V4L2Mapping&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t length() const { return length_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void reset() noexcept {
        if (data_ != nullptr && release_) {
            release_(data_, length_);
        }
        data_ = nullptr;
        length_ = 0;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    Release release_;
};

// One open V4L2 device node, closed when dropped.
class V4L2Node {
public:
    virtual ~V4L2Node() = default;
    // The ioctl on the node: 0, or the errno it failed with. An interrupted call is repeated.
    virtual int control(unsigned long request, void* argument) = 0;
    // A descriptor that polls readable when a filled buffer can be dequeued, and with an error
    // when the stream broke or the device went away; -1 when the node cannot stream.
    virtual int pollDescriptor() const { return -1; }
    // Maps a buffer's memory, at the offset and length VIDIOC_QUERYBUF gave; empty,
    // with errno set, when it cannot be mapped.
    virtual V4L2Mapping map(std::size_t length, std::uint32_t offset);
};

// How the V4L2 layer reaches device nodes, so that enumeration and streaming can be tested
// against scripted devices.
class V4L2DeviceIO {
public:
    virtual ~V4L2DeviceIO() = default;
    // The nodes that may be cameras, in the order their numbers give.
    virtual std::vector<std::filesystem::path> deviceNodes() = 0;
    // Opens a node for queries and streaming, non-blocking; null when it cannot be opened (gone,
    // not permitted), with errno saying why.
    virtual std::unique_ptr<V4L2Node> open(const std::filesystem::path& node) = 0;
};

// The kernel's device nodes under a folder ("/dev").
class PosixV4L2DeviceIO final : public V4L2DeviceIO {
public:
    explicit PosixV4L2DeviceIO(std::filesystem::path folder = "/dev");
    std::vector<std::filesystem::path> deviceNodes() override;
    std::unique_ptr<V4L2Node> open(const std::filesystem::path& node) override;

private:
    std::filesystem::path folder_;
};

} // namespace wexi

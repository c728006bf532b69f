#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace wexi {

// One open V4L2 device node, closed when dropped.
class V4L2Node {
public:
    virtual ~V4L2Node() = default;
    // The ioctl on the node: 0, or the errno it failed with. An interrupted call is repeated.
    virtual int control(unsigned long request, void* argument) = 0;
};

// How the V4L2 layer reaches device nodes, so that enumeration can be tested against scripted
// devices.
class V4L2DeviceIO {
public:
    virtual ~V4L2DeviceIO() = default;
    // The nodes that may be cameras, in the order their numbers give.
    virtual std::vector<std::filesystem::path> deviceNodes() = 0;
    // Opens a node for queries, non-blocking; null when it cannot be opened (gone, not
    // permitted).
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

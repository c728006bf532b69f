/*
 * Carries out the device interface with plain system calls. Opening a node gives an object that
 * owns the descriptor, and ioctls, polling and mapping all go through it. Failures come back as
 * errno values or empty results rather than exceptions.
 */
#include "Platform/V4L2/V4L2DeviceIO.hpp"

#include "Platform/V4L2/V4L2DeviceNodes.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace wexi {

namespace {

class PosixV4L2Node final : public V4L2Node {
public:
    explicit PosixV4L2Node(int descriptor) : descriptor_(descriptor) {}
    ~PosixV4L2Node() override { ::close(descriptor_); }
    PosixV4L2Node(const PosixV4L2Node&) = delete;
    PosixV4L2Node& operator=(const PosixV4L2Node&) = delete;

    // Only an interrupted call is repeated; EAGAIN goes back to the caller, which has to expect it
    // on a non-blocking descriptor.
    int control(unsigned long request, void* argument) override {
        for (;;) {
            if (::ioctl(descriptor_, request, argument) == 0) {
                return 0;
            }
            if (errno != EINTR) {
                return errno;
            }
        }
    }

    int pollDescriptor() const override { return descriptor_; }

    V4L2Mapping map(std::size_t length, std::uint32_t offset) override {
        void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_,
                            static_cast<off_t>(offset));
        // mmap reports failure with MAP_FAILED, not null, so it is turned into the empty mapping
        // here.
        if (data == MAP_FAILED) {
            return {};
        }
        // The release needs no descriptor: a mapping outlives the closing of its node and is still
        // unmapped correctly.
        return V4L2Mapping(static_cast<std::uint8_t*>(data), length,
                           [](std::uint8_t* mapped, std::size_t size) { ::munmap(mapped, size); });
    }

private:
    int descriptor_;
};

} // namespace

// The default for nodes that do not override it.
V4L2Mapping V4L2Node::map(std::size_t, std::uint32_t) {
    errno = ENOTSUP;
    return {};
}

PosixV4L2DeviceIO::PosixV4L2DeviceIO(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::vector<std::filesystem::path> PosixV4L2DeviceIO::deviceNodes() {
    return videoDeviceNodes(folder_);
}

std::unique_ptr<V4L2Node> PosixV4L2DeviceIO::open(const std::filesystem::path& node) {
    int descriptor = -1;
    do {
        // Non-blocking, so that dequeuing with no filled buffer returns at once; close-on-exec
        // keeps the camera from being held by child programs.
        descriptor = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        // errno still says why.
        return nullptr;
    }
    return std::make_unique<PosixV4L2Node>(descriptor);
}

} // namespace wexi

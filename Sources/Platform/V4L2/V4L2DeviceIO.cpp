#include "Platform/V4L2/V4L2DeviceIO.hpp"

#include "Platform/V4L2/V4L2DeviceNodes.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace wexi {

namespace {

class PosixV4L2Node final : public V4L2Node {
public:
    explicit PosixV4L2Node(int descriptor) : descriptor_(descriptor) {}
    ~PosixV4L2Node() override { ::close(descriptor_); }
    PosixV4L2Node(const PosixV4L2Node&) = delete;
    PosixV4L2Node& operator=(const PosixV4L2Node&) = delete;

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

private:
    int descriptor_;
};

} // namespace

PosixV4L2DeviceIO::PosixV4L2DeviceIO(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::vector<std::filesystem::path> PosixV4L2DeviceIO::deviceNodes() {
    return videoDeviceNodes(folder_);
}

std::unique_ptr<V4L2Node> PosixV4L2DeviceIO::open(const std::filesystem::path& node) {
    int descriptor = -1;
    do {
        descriptor = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return nullptr;
    }
    return std::make_unique<PosixV4L2Node>(descriptor);
}

} // namespace wexi

#pragma once

#include "RecorderMacCore/Camera/CameraBackend.hpp"
#include "RecorderMacCore/Camera/CameraFormatDescriptor.hpp"
#include "RecorderProtocol/JSONValue.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

// One discovered camera with its source identifier and its formats as descriptors, index 0, 1,
// 2... in the camera's order.
struct CameraDeviceEntry {
    std::string sourceId;
    CameraBackendDevice device;
    std::vector<CameraFormatDescriptor> descriptors;
};

// The cameras the recorder can preview and record, and each one found again by its source
// identifier. It keeps nothing: every call asks the backend afresh, so it may be called from any
// thread for as long as the backend may.
class CameraDeviceCatalog {
public:
    // The host is shown at most this many formats of a camera and this many characters of its
    // name.
    static constexpr std::size_t maximumListedFormats = 512;
    static constexpr std::size_t maximumNameCharacters = 512;

    explicit CameraDeviceCatalog(std::shared_ptr<CameraBackend> backend);

    // {"sourceType": "camera", "sources": [...]}, cameras in discovery order.
    JSONValue listValue() const;

    // The first discovered camera whose source identifier is exactly this one.
    std::optional<CameraBackendDevice> device(std::string_view sourceId) const;

    std::vector<CameraDeviceEntry> entries() const;

    // The descriptor of the format at that index: its frame-rate bounds are those of all its
    // ranges, raised to 0.1, or 1 to 30 when it has none.
    static CameraFormatDescriptor descriptor(const CameraBackendFormat& format, std::int64_t index);

    const std::shared_ptr<CameraBackend>& backend() const { return backend_; }

private:
    std::shared_ptr<CameraBackend> backend_;
};

} // namespace wexi

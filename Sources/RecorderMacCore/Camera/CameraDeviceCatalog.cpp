/*
 * Turns what the camera backend discovers into descriptors, and those into the JSON listing for
 * the host. The listing is built from entries(), which pairs each camera with its derived source
 * identifier and all its formats; the limits on formats and name length apply only when the JSON
 * is written. A lookup derives the identifiers again from a new discovery, so a camera that has
 * gone since it was listed is not found.
 */
#include "RecorderMacCore/Camera/CameraDeviceCatalog.hpp"

#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderProtocol/GraphemeClusters.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace wexi {

namespace {

constexpr double lowestFrameRate = 0.1;

// A bound that is not a finite number says nothing: an infinite one could not even be written
// to the host, so it would take the whole listing with it.
double raisedToLowest(std::optional<double> rate) {
    // An absent rate, left when no range had a finite bound, also becomes 0.1.
    return rate && *rate >= lowestFrameRate ? *rate : lowestFrameRate;
}

// Built key by key: GCC misreads the variant's storage in nested braced objects.
JSONValue formatValue(const CameraFormatDescriptor& descriptor) {
    JSONValue::Object value;
    value["formatId"] = CameraFormatIdentity::formatId(descriptor);
    value["width"] = static_cast<double>(descriptor.width);
    value["height"] = static_cast<double>(descriptor.height);
    value["minFrameRate"] = descriptor.minFrameRate;
    value["maxFrameRate"] = descriptor.maxFrameRate;
    value["pixelFormat"] = CameraFormatIdentity::pixelFormat(descriptor.subtype);
    return value;
}

std::string listedName(const std::string& localizedName) {
    // Cut by grapheme cluster, so that a character made of several code points is not split. A
    // camera without a name is still listed, as "Camera".
    std::string name(
        graphemeClusterPrefix(localizedName, CameraDeviceCatalog::maximumNameCharacters));
    return name.empty() ? "Camera" : name;
}

} // namespace

CameraDeviceCatalog::CameraDeviceCatalog(std::shared_ptr<CameraBackend> backend)
    : backend_(std::move(backend)) {
    if (!backend_) {
        throw std::invalid_argument("CameraDeviceCatalog needs a backend");
    }
}

CameraFormatDescriptor CameraDeviceCatalog::descriptor(const CameraBackendFormat& format,
                                                       std::int64_t index) {
    // The 1 to 30 set here survives only when the format has no ranges at all; ranges without a
    // finite bound end at 0.1 instead.
    CameraFormatDescriptor result{index, format.width, format.height, format.subtype, 1.0, 30.0};
    if (format.frameRateRanges.empty()) {
        return result;
    }
    std::optional<double> minimum;
    std::optional<double> maximum;
    for (const auto& range : format.frameRateRanges) {
        // The two bounds are judged separately, so a range with an infinite maximum still
        // contributes its minimum. Ranges of 15 to 30 and 5 to 60 give 5 to 60, even though no
        // single range spans that.
        if (std::isfinite(range.minFrameRate)) {
            minimum = std::min(minimum.value_or(range.minFrameRate), range.minFrameRate);
        }
        if (std::isfinite(range.maxFrameRate)) {
            maximum = std::max(maximum.value_or(range.maxFrameRate), range.maxFrameRate);
        }
    }
    result.minFrameRate = raisedToLowest(minimum);
    result.maxFrameRate = raisedToLowest(maximum);
    return result;
}

std::vector<CameraDeviceEntry> CameraDeviceCatalog::entries() const {
    std::vector<CameraDeviceEntry> result;
    for (auto& device : backend_->devices()) {
        CameraDeviceEntry entry;
        entry.sourceId = CameraFormatIdentity::sourceId(device.uniqueID);
        entry.descriptors.reserve(device.formats.size());
        for (std::size_t index = 0; index < device.formats.size(); ++index) {
            entry.descriptors.push_back(
                descriptor(device.formats[index], static_cast<std::int64_t>(index)));
        }
        // Moved only after the identifier and the descriptors have been read from it.
        entry.device = std::move(device);
        result.push_back(std::move(entry));
    }
    return result;
}

JSONValue CameraDeviceCatalog::listValue() const {
    // Read before the cameras, as one moment's answer.
    const std::optional<std::string> defaultID = backend_->defaultDeviceUniqueID();
    JSONValue::Array sources;
    for (const auto& entry : entries()) {
        JSONValue::Array formats;
        // The cut drops formats from the end, so those listed keep the index they have in the
        // camera's full list.
        const std::size_t listed = std::min(entry.descriptors.size(), maximumListedFormats);
        formats.reserve(listed);
        for (std::size_t index = 0; index < listed; ++index) {
            formats.emplace_back(formatValue(entry.descriptors[index]));
        }
        JSONValue::Object source;
        source["type"] = "camera";
        source["sourceId"] = entry.sourceId;
        source["name"] = listedName(entry.device.localizedName);
        // Without a default camera, every source is marked false.
        source["isDefault"] = defaultID.has_value() && *defaultID == entry.device.uniqueID;
        source["formats"] = std::move(formats);
        sources.emplace_back(std::move(source));
    }
    JSONValue::Object value;
    value["sourceType"] = "camera";
    value["sources"] = std::move(sources);
    return value;
}

std::optional<CameraBackendDevice> CameraDeviceCatalog::device(std::string_view sourceId) const {
    for (auto& device : backend_->devices()) {
        // Compares derived identifiers, since the backend's own unique ID is not what the caller
        // holds. The camera is moved out as soon as it matches, which ends the search.
        if (CameraFormatIdentity::sourceId(device.uniqueID) == sourceId) {
            return std::move(device);
        }
    }
    return std::nullopt;
}

} // namespace wexi

/*
 * Reduces the platform's device inventory to the microphones worth offering, plus a default. The
 * static functions work purely on the inventory they are given; the const members fetch a fresh
 * one and pass it through the same filter, so the device list and the snapshot follow one rule.
 */
#include "RecorderMacCore/Microphone/MicrophoneDeviceCatalog.hpp"

#include <stdexcept>

namespace wexi {

MicrophoneDeviceCatalog::MicrophoneDeviceCatalog(
    std::shared_ptr<AudioCaptureDeviceListing> platform)
    : platform_(std::move(platform)) {
    if (!platform_)
        throw std::invalid_argument("the microphone catalogue needs the platform's device list");
}

bool MicrophoneDeviceCatalog::isUsable(const AudioCaptureDevice& device) {
    return !device.isOutputMonitor && device.isConnected && device.inputChannelCount > 0 &&
           !device.uniqueID.starts_with(defaultAggregatePrefix);
}

std::vector<AudioCaptureDevice>
MicrophoneDeviceCatalog::usableDevices(const AudioCaptureDeviceInventory& inventory) {
    std::vector<AudioCaptureDevice> usable;
    for (const AudioCaptureDevice& device : inventory.devices) {
        if (isUsable(device))
            usable.push_back(device);
    }
    return usable;
}

// Expects a list that is already filtered: with usable devices A and B and a platform default C
// that was filtered out, no id matches and A is chosen.
std::optional<AudioCaptureDevice>
MicrophoneDeviceCatalog::defaultCaptureDevice(const std::vector<AudioCaptureDevice>& devices,
                                              const std::optional<std::string>& platformDefaultID) {
    if (devices.empty())
        return std::nullopt;
    if (platformDefaultID) {
        for (const AudioCaptureDevice& device : devices) {
            if (device.uniqueID == *platformDefaultID)
                return device;
        }
    }
    return devices.front();
}

MicrophoneDeviceSnapshot
MicrophoneDeviceCatalog::snapshot(const AudioCaptureDeviceInventory& inventory) {
    // The list and the default come from the same filtered devices, so defaultID names an entry of
    // available and is absent exactly when that is empty.
    const std::vector<AudioCaptureDevice> devices = usableDevices(inventory);
    MicrophoneDeviceSnapshot snapshot;
    snapshot.available.reserve(devices.size());
    for (const AudioCaptureDevice& device : devices)
        snapshot.available.push_back({device.uniqueID, device.localizedName});
    if (const auto chosen = defaultCaptureDevice(devices, inventory.defaultDeviceID))
        snapshot.defaultID = chosen->uniqueID;
    return snapshot;
}

std::vector<AudioCaptureDevice> MicrophoneDeviceCatalog::captureDevices() const {
    return usableDevices(platform_->audioCaptureDevices());
}

MicrophoneDeviceSnapshot MicrophoneDeviceCatalog::snapshot() const {
    return snapshot(platform_->audioCaptureDevices());
}

std::function<MicrophoneDeviceSnapshot()> MicrophoneDeviceCatalog::snapshotProvider() const {
    // Captures the shared platform and not this, so the provider may outlive the catalogue.
    return [platform = platform_] { return snapshot(platform->audioCaptureDevices()); };
}

} // namespace wexi

#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Camera/CameraDeviceCatalog.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceLoading.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>

namespace wexi {

// Lists displays, windows and microphones under opaque tokens ("source_", the kind, "_" and 32
// upper-case hexadecimal digits) and turns tokens back into native identifiers; cameras are
// listed by the camera catalogue under their own stable identifiers. A source keeps its token
// for as long as every refresh of its kind finds it; one that is missing once loses it for good.
// The host's own windows (those of the excluded process) are never listed.
//
// One operation at a time: each runs under the catalogue's lock, its listing included, and a
// listing that fails changes nothing of the token table.
class CaptureSourceCatalog final : public CaptureSourceCataloging {
public:
    using TokenGenerator = std::function<std::string(RecorderSourceType kind)>;

    // Without a camera catalogue no camera is listed or resolved.
    CaptureSourceCatalog(std::int32_t excludedOwnerProcessId,
                         std::shared_ptr<CaptureSourceLoading> loader,
                         TokenGenerator tokenGenerator = {},
                         std::shared_ptr<const CameraDeviceCatalog> cameraCatalog = nullptr);

    JSONValue list(RecorderSourceType sourceType) override;
    RecordingConfig resolve(const RecordingConfig& config) override;
    std::string resolveMicrophone(const std::string& sourceId) override;
    std::string resolveCamera(const std::string& sourceId) override;

    // "source_" + the kind's raw value + "_" + the 32 hexadecimal digits of a new random UUID.
    static std::string defaultToken(RecorderSourceType kind);

    // What a token stands for.
    struct DisplayEntry {
        std::uint32_t nativeId = 0;
        std::string name;
        CatalogRect frame;
        double scaleFactor = 1;
        bool isPrimary = false;
    };
    struct WindowEntry {
        std::string name;
        std::string ownerName;
        std::int32_t ownerProcessID = 0;
        std::string bundleIdentifier;
        std::uint32_t displayNativeId = 0;
        CatalogRect frame;
        double scaleFactor = 1;
        // 0: front-most.
        std::int64_t zOrder = 0;
    };
    struct MicrophoneEntry {
        std::string nativeId;
        std::string name;
        bool isDefault = false;
    };
    // In the order of RecorderSourceType's cases.
    using NativeSourceEntry = std::variant<DisplayEntry, WindowEntry, MicrophoneEntry>;
    // A display's id; a window's id, process and bundle identifier; a microphone's unique id.
    using NativeSourceIdentity =
        std::variant<std::uint32_t, std::tuple<std::uint32_t, std::int32_t, std::string>,
                     std::string>;
    using EntriesByIdentity = std::map<NativeSourceIdentity, NativeSourceEntry>;

private:
    void refresh() WEXI_REQUIRES(mutex_);
    void refreshMicrophones() WEXI_REQUIRES(mutex_);
    EntriesByIdentity microphoneEntries();
    // Replaces every entry of the kinds (indices of NativeSourceEntry) by the new ones: a source
    // found again keeps its token, one that is missing loses it for good.
    void replaceEntries(EntriesByIdentity entries, const std::set<std::size_t>& kinds)
        WEXI_REQUIRES(mutex_);
    JSONValue sourceValue(const std::string& token, const NativeSourceEntry& entry) const
        WEXI_REQUIRES(mutex_);
    std::optional<std::string>
    resolvedMicrophoneId(const std::optional<std::string>& requestedToken, bool enabled) const
        WEXI_REQUIRES(mutex_);

    const std::int32_t excludedOwnerProcessId_;
    const std::shared_ptr<CaptureSourceLoading> loader_;
    const TokenGenerator tokenGenerator_;
    const std::shared_ptr<const CameraDeviceCatalog> cameraCatalog_;

    Mutex mutex_;
    std::map<NativeSourceIdentity, std::string> tokenByIdentity_ WEXI_GUARDED_BY(mutex_);
    std::map<std::string, NativeSourceEntry> entryByToken_ WEXI_GUARDED_BY(mutex_);
};

} // namespace wexi

#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceLoading.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wexi {

class X11SourceLister;

// The source catalogue's view of an X display, with the microphones from wherever they are
// listed.
class X11SourceLoader final : public CaptureSourceLoading {
public:
    using MicrophoneLister = std::function<std::vector<CatalogMicrophone>()>;

    // The X display (empty: $DISPLAY).
    X11SourceLoader(std::string displayName, MicrophoneLister listMicrophones);
    ~X11SourceLoader() override;

    std::vector<CatalogDisplay> displays() override;
    std::vector<CatalogWindow> windows() override;
    std::vector<CatalogMicrophone> microphones() override;

private:
    const MicrophoneLister listMicrophones_;
    // The lister holds one connection and is used by one thread at a time.
    Mutex mutex_;
    const std::unique_ptr<X11SourceLister> lister_ WEXI_PT_GUARDED_BY(mutex_);
};

} // namespace wexi

#include "WexiRecorderMac/Devices/X11SourceLoader.hpp"

#include "Platform/X11/X11SourceLister.hpp"

#include <fstream>

namespace wexi {

namespace {

CatalogRect rectOf(const X11Rect& rect) {
    return CatalogRect{double(rect.x), double(rect.y), double(rect.width), double(rect.height)};
}

// The name of the process's program, as the system knows it.
std::string programName(std::int32_t processId) {
    std::ifstream comm("/proc/" + std::to_string(processId) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

X11SourceLoader::X11SourceLoader(std::string displayName, MicrophoneLister listMicrophones)
    : listMicrophones_(std::move(listMicrophones)),
      lister_(std::make_unique<X11SourceLister>(std::move(displayName))) {}

X11SourceLoader::~X11SourceLoader() = default;

std::vector<CatalogDisplay> X11SourceLoader::displays() {
    MutexLock lock(mutex_);
    std::vector<CatalogDisplay> result;
    const std::vector<X11Display> displays = lister_->listDisplays();
    for (const X11Display& display : displays) {
        // Monitors that cover the same rectangle show the same pixels (a cloned output): one of
        // them, the primary when it is among them, else the first, stands for them all.
        bool mirror = false;
        for (const X11Display& other : displays) {
            if (&other != &display && other.frame == display.frame &&
                (other.isPrimary > display.isPrimary ||
                 (other.isPrimary == display.isPrimary && &other < &display))) {
                mirror = true;
            }
        }
        result.push_back(CatalogDisplay{display.id, display.name, rectOf(display.frame),
                                        display.scaleFactor, display.isPrimary, mirror});
    }
    return result;
}

std::vector<CatalogWindow> X11SourceLoader::windows() {
    MutexLock lock(mutex_);
    std::vector<CatalogWindow> result;
    for (const X11Window& window : lister_->listWindows()) {
        CatalogWindow listed;
        listed.id = window.id;
        listed.ownerProcessId = window.ownerProcessId;
        // The window's class stands for the application's identifier; its program's name, else
        // the class, for the application's name.
        listed.bundleIdentifier = window.className;
        listed.ownerName = window.ownerProcessId > 0 ? programName(window.ownerProcessId) : "";
        if (listed.ownerName.empty()) {
            listed.ownerName = window.className;
        }
        if (!window.title.empty()) {
            listed.title = window.title;
        }
        listed.frame = rectOf(window.frame);
        listed.isOnScreen = window.isOnScreen;
        listed.layer = window.layer;
        result.push_back(std::move(listed));
    }
    return result;
}

std::vector<CatalogMicrophone> X11SourceLoader::microphones() {
    // A sound server that cannot be asked fails the listing, so that the catalogue keeps the
    // microphones' tokens instead of taking every microphone for unplugged.
    return listMicrophones_ ? listMicrophones_() : std::vector<CatalogMicrophone>{};
}

} // namespace wexi

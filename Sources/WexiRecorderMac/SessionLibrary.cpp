// The entry point of the recorder's library, built once for each camera composition (the
// machine's cameras, or the synthetic one of the test build).

#include "WexiRecorderMac/SessionLibrary.hpp"

#include "WexiRecorderMac/CameraComposition.hpp"
#include "WexiRecorderMac/HostSession.hpp"
#include "WexiRecorderMac/WexiRecorderMac.hpp"

#include <type_traits>

extern "C" __attribute__((visibility("default"))) int wexiRecorderRunSession(int argc, char** argv,
                                                                             int endRequest) {
    // The type is checked here, where both the entry and its declared type are seen.
    static_assert(
        std::is_same_v<decltype(&wexiRecorderRunSession), wexi::WexiRecorderMac::SessionEntry>);
    using namespace wexi;
    return WexiRecorderMac::runSession(WexiRecorderMac::readArguments(argc, argv).values,
                                       endRequest, {&makeCameraBackend, &cameraAccessGranted});
}

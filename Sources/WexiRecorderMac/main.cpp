#include "WexiRecorderMac/CameraComposition.hpp"
#include "WexiRecorderMac/WexiRecorderMac.hpp"

int main(int argc, char** argv) {
    return wexi::WexiRecorderMac::main(argc, argv,
                                       {&wexi::makeCameraBackend, &wexi::cameraAccessGranted});
}

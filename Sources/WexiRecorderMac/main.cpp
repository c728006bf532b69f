/*
 * Passes the arguments and WEXI_SESSION_LIBRARY to launch, whose result becomes the exit status.
 */
#include "WexiRecorderMac/Launcher.hpp"

int main(int argc, char** argv) {
    return wexi::WexiRecorderMac::launch(argc, argv, WEXI_SESSION_LIBRARY);
}

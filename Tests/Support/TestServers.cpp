#include "Support/TestServers.hpp"

#include <cstdlib>

namespace wexi::testing_support {

namespace {

std::string named(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? std::string() : std::string(value);
}

// Without a server named, libpulse would look in XDG_RUNTIME_DIR, on the X display's root window
// and start a daemon of its own, any of which can be the desktop's: a socket that is never there
// answers all three.
constexpr const char* noServerSocket = "unix:/nonexistent/wexi-no-test-sound-server";

// Before main, so before any test or anything it starts reads the environment.
[[maybe_unused]] const bool pointedAtTestServers = (useTestServers(), true);

} // namespace

std::string testDisplay() {
    return named("WEXI_TEST_DISPLAY");
}

std::string testSoundServer() {
    return named("WEXI_TEST_PULSE_SERVER");
}

void useTestServers() {
    if (const std::string display = testDisplay(); !display.empty())
        ::setenv("DISPLAY", display.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    const std::string server = testSoundServer();
    ::setenv("PULSE_SERVER", server.empty() ? noServerSocket : server.c_str(), 1);
    // A desktop's choice of devices for new streams names devices the test server lacks.
    ::unsetenv("PULSE_SINK");
    ::unsetenv("PULSE_SOURCE");
}

} // namespace wexi::testing_support

#pragma once

// The X display and the sound server that tests share: only those scripts/services.sh starts for
// a run, on sockets of their own, and names in WEXI_TEST_DISPLAY and WEXI_TEST_PULSE_SERVER.
// Before its first test every test binary points DISPLAY and PULSE_SERVER at them, or at nothing
// when none is named, whatever the shell that started it said; the programs the tests start
// inherit that. A ctest run by hand in a desktop's terminal so never opens windows on the
// desktop's screen, records it, or changes the desktop's sound server: its tests that need the
// shared servers are skipped and say why.

#include <string>

#include <gtest/gtest.h>

namespace wexi::testing_support {

// The run's servers; empty when the run names none.
std::string testDisplay();
std::string testSoundServer();

// Points DISPLAY and PULSE_SERVER at the run's servers again, for a test that pointed them at
// servers of its own.
void useTestServers();

inline constexpr const char* noTestDisplay =
    "no test X display: WEXI_TEST_DISPLAY names none (scripts/test starts one, and "
    "scripts/with-test-services runs any command beside one; the desktop's display is never used)";
inline constexpr const char* noTestSoundServer =
    "no test sound server: WEXI_TEST_PULSE_SERVER names none (scripts/test starts one, and "
    "scripts/with-test-services runs any command beside one; the desktop's server is never used)";

} // namespace wexi::testing_support

#define WEXI_REQUIRE_TEST_DISPLAY()                                                                \
    do {                                                                                           \
        if (::wexi::testing_support::testDisplay().empty())                                        \
            GTEST_SKIP() << ::wexi::testing_support::noTestDisplay;                                \
    } while (false)

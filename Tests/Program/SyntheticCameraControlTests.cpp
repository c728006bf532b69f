/*
 * Drives a scripted two-camera backend with text commands, first by calling apply directly, then
 * by writing lines to a FIFO that the control reads on its own. Both routes act on the one shared
 * backend, so effects are looked for there, by polling after a FIFO write since the writer gets no
 * answer.
 */
#include "Support/TemporaryFolder.hpp"
#include "WexiRecorderMac/SyntheticCameraControl.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;

CameraBackendDevice camera(std::string id) {
    return {std::move(id), "Scripted", {{320, 240, 0x34323076, {{1, 30}}}}};
}

TEST(SyntheticCameraControlTests, CommandsDriveTheCameras) {
    const testing_support::TemporaryFolder scratch("control");
    const std::filesystem::path& folder = scratch.path();
    const auto fifo = folder / "control";
    // Made before the control, whose constructor throws when the path does not exist, as the last
    // check shows.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto backend = std::make_shared<SyntheticCameraBackend>(
        std::vector<CameraBackendDevice>{camera("a"), camera("b")});
    {
        SyntheticCameraControl control(backend, fifo);
        EXPECT_TRUE(control.apply("busy a"));
        EXPECT_THROW(backend->openSession("a", 0, 30), CameraBackendError);
        EXPECT_TRUE(control.apply("free a"));
        EXPECT_NO_THROW(backend->openSession("a", 0, 30));
        EXPECT_TRUE(control.apply("stall a"));
        EXPECT_TRUE(control.apply("unstall a"));
        EXPECT_TRUE(control.apply("default b"));
        EXPECT_EQ(backend->defaultDeviceUniqueID(), "b");
        EXPECT_TRUE(control.apply("default"));
        EXPECT_EQ(backend->defaultDeviceUniqueID(), std::nullopt);
        // In turn: an empty line, a command lacking its camera, an unknown command, an unknown
        // camera, and a word too many.
        for (const char* wrong : {"", "unplug", "dance a", "plug unknown", "busy a b"}) {
            EXPECT_FALSE(control.apply(wrong)) << wrong;
        }

        // Through the FIFO, as a test drives a running program: an unplugged camera comes
        // back with its formats.
        std::ofstream(fifo) << "unplug a\n";
        // At most 1000 waits of 10 ms, about ten seconds, ending as soon as the count is right.
        for (int attempt = 0; attempt < 1000 && backend->devices().size() != 1; ++attempt) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(backend->devices().size(), 1u);
        std::ofstream(fifo) << "plug a\n";
        for (int attempt = 0; attempt < 1000 && backend->devices().size() != 2; ++attempt) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(backend->devices().size(), 2u);
        // The returning camera is listed after b, hence index 1.
        EXPECT_EQ(backend->devices()[1], camera("a"));
    }
    EXPECT_THROW(SyntheticCameraControl(backend, folder / "missing"), std::system_error);
}

} // namespace
} // namespace wexi

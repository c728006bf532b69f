/*
 * Checks what PulseSourceLister returns from real sound servers, and how it fails when the server
 * is missing, mute, stopped or killed. The listing tests load modules with known names and look
 * them up in the inventory; the failure tests look at the PulseError and, in some, at the time it
 * took. Two tests keep one lister across a failure to show that its next call reaches the server
 * again. One test uses the shared server and skips without it; the others bring their own server
 * or socket, or name a path where there is none.
 */
#include "Platform/Pulse/PulseError.hpp"
#include "Platform/Pulse/PulseSourceLister.hpp"
#include "PulseTestSupport.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using pulse_test::LoadedModule;
using pulse_test::PrivatePulseServer;

// The result points into `inventory` and is valid just as long as that is. A temporary may be
// passed only where the pointer is used up in the same expression, as in the comparisons with
// nullptr below.
const PulseSourceInfo* find(const PulseSourceInventory& inventory, const std::string& name) {
    const auto it =
        std::find_if(inventory.sources.begin(), inventory.sources.end(),
                     [&](const PulseSourceInfo& source) { return source.name == name; });
    return it == inventory.sources.end() ? nullptr : &*it;
}

TEST(PulseSourceLister, ListsInputsAndMonitorsWithTheServerDefaults) {
    const PrivatePulseServer server({"module-null-sink sink_name=speakers",
                                     "module-sine-source source_name=tone frequency=440",
                                     "module-null-source source_name=quiet channels=3"});
    PulseSourceLister lister({server.name()});
    const PulseSourceInventory inventory = lister.list();

    // The sink counts through its monitor source, so one sink and two sources make three entries.
    ASSERT_EQ(inventory.sources.size(), 3u);
    const PulseSourceInfo* monitor = find(inventory, "speakers.monitor");
    ASSERT_NE(monitor, nullptr);
    // Holds the sink's own name, without the ".monitor" ending. For a source that is no monitor it
    // is empty, as `tone` shows.
    EXPECT_EQ(monitor->monitorOfSink, std::optional<std::string>("speakers"));
    const PulseSourceInfo* tone = find(inventory, "tone");
    ASSERT_NE(tone, nullptr);
    EXPECT_FALSE(tone->monitorOfSink);
    EXPECT_EQ(tone->description, "Sine source at 440 Hz");
    EXPECT_EQ(tone->channels, 1);
    EXPECT_FALSE(tone->portUnplugged);
    const PulseSourceInfo* quiet = find(inventory, "quiet");
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->channels, 3);
    EXPECT_EQ(inventory.defaultSinkName, "speakers");
    // The test does not choose a default source, so it asks for some name and not for a certain
    // one.
    EXPECT_FALSE(inventory.defaultSourceName.empty());
}

TEST(PulseSourceLister, SourceLoadedOrUnloadedShowsAtTheNextListing) {
    WEXI_REQUIRE_PULSE_SERVER();
    PulseSourceLister lister;
    // Other test processes may be using the shared server at the same time, so a fixed name could
    // clash with theirs.
    const std::string name = pulse_test::uniqueName("source");
    {
        const LoadedModule module({}, "module-null-source source_name=" + name);
        EXPECT_NE(find(lister.list(), name), nullptr);
    }
    EXPECT_EQ(find(lister.list(), name), nullptr);
    // The server's standing sine source is still listed, so the missing name above is due to the
    // unloading and not to an empty listing.
    EXPECT_NE(find(lister.list(), pulse_test::sineSource), nullptr);
}

// A refused connection is the answer itself: the call does not wait out its time limit. The
// limit is a minute and the bound half of it, since a loaded machine under ThreadSanitizer took
// 4.6 s to fail at once, while a call that waited would take the whole minute.
TEST(PulseSourceLister, MissingServerFailsAtOnce) {
    PulseSourceLister lister({"unix:/nonexistent/wexi/native", 60s});
    const auto before = std::chrono::steady_clock::now();
    try {
        lister.list();
        FAIL() << "listed without a server";
    } catch (const PulseError& error) {
        EXPECT_EQ(error.kind(), PulseError::Kind::unreachable);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

// A socket that takes connections and never says a word.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and its last byte is left alone, so the path stays
        // null-terminated. A path too long for the field would be cut.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // The checks run in order and stop at the first failure. Nothing ever calls accept: the
        // kernel completes a connection once it is in the listen queue, so a client gets through
        // and then waits for an answer that does not come.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    // Closing the descriptor leaves the socket's file in the folder, so it is removed separately.
    ~SilentServer() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(PulseSourceLister, ServerThatNeverAnswersFailsAfterTheTimeLimit) {
    const std::string path = "/tmp/" + pulse_test::uniqueName("silent");
    const SilentServer silent(path);
    PulseSourceLister lister({"unix:" + path, 300ms});
    const auto before = std::chrono::steady_clock::now();
    try {
        lister.list();
        FAIL() << "listed from a server that never answered";
    } catch (const PulseError& error) {
        // The connection itself succeeds here, which is why the kind is timedOut and not
        // unreachable as for a missing socket.
        EXPECT_EQ(error.kind(), PulseError::Kind::timedOut);
    }
    // Far above the 300 ms limit, to leave room for a slow machine, yet low enough to catch a call
    // that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(PulseSourceLister, ServerThatStopsAnsweringFailsTheCallAndIsUsedAgainOnceBack) {
    const PrivatePulseServer server({"module-null-source source_name=quiet"});
    PulseSourceLister lister({server.name(), 300ms});
    // A listing that works first shows that the later failure comes from stopping the server and
    // not from the setup.
    ASSERT_EQ(lister.list().sources.size(), 1u);

    // A stopped process keeps its socket open, so the lister meets silence and not a refusal.
    server.suspend();
    try {
        lister.list();
        FAIL() << "listed from a stopped server";
    } catch (const PulseError& error) {
        EXPECT_EQ(error.kind(), PulseError::Kind::timedOut);
    }
    server.resume();
    // Back once it answers: a server just woken first works through what waited for it, which
    // on a busy machine (or under a sanitizer) can take longer than the lister's limit.
    ASSERT_EQ(PulseSourceLister({server.name(), 30s}).list().sources.size(), 1u);
    // The same lister that timed out is asked again, with its limit still at 300 ms. The line
    // above used a separate, more patient one to wait until the server had caught up.
    EXPECT_EQ(lister.list().sources.size(), 1u);
}

TEST(PulseSourceLister, ServerThatWentAwayFailsAndOneThatCameBackIsReachedAgain) {
    PrivatePulseServer server({"module-null-source source_name=quiet"});
    PulseSourceLister lister({server.name(), 2000ms});
    ASSERT_EQ(lister.list().sources.size(), 1u);
    server.kill();
    // Any kind of PulseError will do: the test does not fix how the loss of a killed server shows
    // itself.
    EXPECT_THROW(lister.list(), PulseError);
    server.restart();
    // The restarted server listens on the same socket and loads the same modules, so the lister's
    // address still holds and the count is 1 again.
    EXPECT_EQ(lister.list().sources.size(), 1u);
}

} // namespace
} // namespace wexi

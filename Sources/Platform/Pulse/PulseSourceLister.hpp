#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

class PulseContextLoop;

// One source of the sound server as the server describes it.
struct PulseSourceInfo {
    std::string name;
    std::string description;
    // The sink whose output this source carries, for a monitor source; absent for an input.
    std::optional<std::string> monitorOfSink;
    int channels = 0;
    int sampleRate = 0;
    // The source's active port says nothing is plugged into it (a headset jack left empty).
    bool portUnplugged = false;
};

// Every source in the server's order, with the server's default source and sink names (empty
// when the server has none).
struct PulseSourceInventory {
    std::vector<PulseSourceInfo> sources;
    std::string defaultSourceName;
    std::string defaultSinkName;
};

struct PulseClientOptions {
    // Empty: the default server, as libpulse finds it ($PULSE_SERVER, the user's runtime folder).
    std::string serverName;
    // How long any one call may wait for the server before it fails.
    std::chrono::milliseconds timeLimit{2000};
};

// Lists the server's sources over a connection of its own, kept between calls and made anew after
// the server dropped it. Safe to call from any thread; calls run one at a time.
class PulseSourceLister {
public:
    explicit PulseSourceLister(PulseClientOptions options = {});
    ~PulseSourceLister();
    PulseSourceLister(const PulseSourceLister&) = delete;
    PulseSourceLister& operator=(const PulseSourceLister&) = delete;

    // One round trip: the server information and the source list are asked together. Throws
    // PulseError when the server cannot be reached or does not answer within the time limit.
    PulseSourceInventory list();

private:
    // Calls run one at a time on the one connection.
    Mutex calls_;
    std::unique_ptr<PulseContextLoop> loop_ WEXI_PT_GUARDED_BY(calls_);
};

} // namespace wexi

/*
 * Turns two asynchronous queries into one blocking call. list() takes the call lock and then the
 * loop's lock, gets a connected context and sends both requests with a Listing on its own stack as
 * their target. The callbacks fill that Listing and signal the loop, while awaitLocked waits for
 * one operation after the other. A single deadline covers connecting and both answers.
 */
#include "Platform/Pulse/PulseSourceLister.hpp"

#include "Platform/Pulse/PulseContextLoop.hpp"
#include "Platform/Pulse/PulseError.hpp"

#include <pulse/introspect.h>

namespace wexi {

namespace {

struct Listing {
    PulseContextLoop* loop;
    PulseSourceInventory inventory;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    if (info != nullptr) {
        listing->inventory.defaultSourceName =
            info->default_source_name != nullptr ? info->default_source_name : "";
        listing->inventory.defaultSinkName =
            info->default_sink_name != nullptr ? info->default_sink_name : "";
    }
    listing->loop->signal();
}

// Called once for each source and once more to close the list; the closing call adds no entry but
// still signals the waiter.
void onSourceInfo(pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    if (endOfList == 0 && info != nullptr) {
        PulseSourceInfo source;
        source.name = info->name != nullptr ? info->name : "";
        source.description = info->description != nullptr ? info->description : "";
        // A source that is no monitor leaves the optional absent, while a monitor whose sink has
        // no name gets an empty string and so still counts as one.
        if (info->monitor_of_sink != PA_INVALID_INDEX) {
            source.monitorOfSink =
                info->monitor_of_sink_name != nullptr ? info->monitor_of_sink_name : "";
        }
        source.channels = info->sample_spec.channels;
        source.sampleRate = static_cast<int>(info->sample_spec.rate);
        // Unknown availability, or no active port, does not count as unplugged.
        source.portUnplugged =
            info->active_port != nullptr && info->active_port->available == PA_PORT_AVAILABLE_NO;
        listing->inventory.sources.push_back(std::move(source));
    }
    listing->loop->signal();
}

} // namespace

PulseSourceLister::PulseSourceLister(PulseClientOptions options)
    : loop_(std::make_unique<PulseContextLoop>(std::move(options.serverName), "wexi-recorder",
                                               options.timeLimit)) {}

PulseSourceLister::~PulseSourceLister() = default;

PulseSourceInventory PulseSourceLister::list() {
    MutexLock calls(calls_);
    const auto deadline = loop_->deadline();
    PulseContextLoop::Guard guard(*loop_);
    pa_context* context = loop_->connectedLocked(deadline);
    Listing listing{loop_.get(), {}};
    // Both requests leave before either answer is read: one round trip.
    pa_operation* server = pa_context_get_server_info(context, &onServerInfo, &listing);
    pa_operation* sources = pa_context_get_source_info_list(context, &onSourceInfo, &listing);
    try {
        loop_->awaitLocked(server, deadline, "asking for the server's defaults");
    } catch (...) {
        // The list request still points at the Listing in this stack frame, so it is cancelled
        // before the frame unwinds; a late answer would otherwise write to dead memory.
        if (sources != nullptr) {
            pa_operation_cancel(sources);
            pa_operation_unref(sources);
        }
        throw;
    }
    loop_->awaitLocked(sources, deadline, "listing the sources");
    return std::move(listing.inventory);
}

} // namespace wexi

/*
 * Reads text commands from a FIFO on a thread of its own and turns them into calls on the
 * synthetic camera backend. The thread gathers bytes until a line is complete, then hands that
 * line to apply, which parses it and acts under the mutex. The mutex also guards the remembered
 * cameras, from which an unplugged one is restored.
 */
#include "WexiRecorderMac/SyntheticCameraControl.hpp"

#include "Platform/Base/Log.hpp"

#include <cerrno>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace wexi {

SyntheticCameraControl::SyntheticCameraControl(std::shared_ptr<SyntheticCameraBackend> backend,
                                               const std::filesystem::path& fifo)
    : backend_(std::move(backend)) {
    for (auto& device : backend_->devices()) {
        known_.emplace(device.uniqueID, std::move(device));
    }
    // Read and write, so that the FIFO never reports an end when a test's writer closes it.
    fifo_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + fifo.string());
    }
    // Started last: the thread uses the descriptor and the remembered cameras at once, and a
    // failed open above must throw before there is a thread to join.
    thread_ = std::thread([this] { run(); });
}

SyntheticCameraControl::~SyntheticCameraControl() {
    // The order matters: the signal ends the wait in run, the join waits for a command in
    // progress, and only then is the descriptor closed, so the thread never reads a closed or
    // reused one.
    stop_.raise();
    thread_.join();
    ::close(fifo_);
}

bool SyntheticCameraControl::apply(std::string_view line) {
    std::istringstream words{std::string(line)};
    std::string command;
    std::string id;
    std::string extra;
    // Missing words stay empty. A third word refuses the line: "stall a b" leaves "b" in extra.
    words >> command >> id >> extra;
    if (!extra.empty() || command.empty()) {
        return false;
    }
    MutexLock lock(mutex_);
    // Refreshed before the command acts, so an unplug finds the camera's latest description
    // already stored. Entries are never erased, which lets plug find a camera the backend no
    // longer lists.
    for (auto& device : backend_->devices()) {
        known_.insert_or_assign(device.uniqueID, std::move(device));
    }
    if (command == "default") {
        backend_->setDefaultDevice(id.empty() ? std::nullopt : std::optional(id));
        return true;
    }
    if (id.empty()) {
        return false;
    }
    if (command == "stall" || command == "unstall") {
        backend_->setStalled(id, command == "stall");
    } else if (command == "busy" || command == "free") {
        backend_->setBusy(id, command == "busy");
    } else if (command == "unplug") {
        backend_->unplug(id);
    } else if (command == "plug") {
        const auto found = known_.find(id);
        if (found == known_.end()) {
            return false;
        }
        backend_->plug(found->second);
    } else {
        return false;
    }
    return true;
}

void SyntheticCameraControl::run() {
    std::string pending;
    char chunk[4096];
    while (stop_.waitReadable(fifo_)) {
        const ssize_t count = ::read(fifo_, chunk, sizeof chunk);
        // Nothing was read, for instance because the non-blocking read found no data or was
        // interrupted; go back to waiting.
        if (count <= 0) {
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(count));
        // A writer that never ends its line cannot make the control hold on to everything.
        if (pending.size() > sizeof chunk * 16 && pending.find('\n') == std::string::npos) {
            pending.clear();
        }
        // One read may hold several lines or part of one: from "stall a\nbusy" the first is
        // applied and "busy" waits for the rest.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!apply(line)) {
                logLine(LogPrefix::recorder, "synthetic camera control: unknown command " + line);
            }
        }
    }
}

} // namespace wexi

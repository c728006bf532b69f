/*
 * Guards an event source with a started flag, so that repeated starts and stops do not reach it
 * twice.
 */
#include "RecorderMacCore/Capture/CursorClickMonitor.hpp"

#include <stdexcept>

namespace wexi {

CursorClickMonitor::CursorClickMonitor(std::function<void()> onClick,
                                       std::shared_ptr<CursorClickEventMonitoring> eventMonitor)
    : eventMonitor_(std::move(eventMonitor)), onClick_(std::move(onClick)) {
    if (!eventMonitor_)
        throw std::invalid_argument("a cursor click monitor needs an event source");
}

CursorClickMonitor::~CursorClickMonitor() {
    stop();
}

bool CursorClickMonitor::start() {
    if (started_)
        return true;
    // Passes a copy of the callback, so a start that failed can be tried again.
    started_ = eventMonitor_->start(onClick_);
    return started_;
}

void CursorClickMonitor::stop() {
    if (!started_)
        return;
    started_ = false;
    eventMonitor_->stop();
}

} // namespace wexi

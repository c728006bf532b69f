#pragma once

#include <atomic>
#include <memory>

namespace wexi {

// Asks long work to stop early. Copies share one flag, so whoever asks and whoever works each
// hold their own copy, and a request made before the work begins is still seen when it does.
class StopFlag {
public:
    StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void request() const noexcept { flag_->store(true); }
    bool isRequested() const noexcept { return flag_->load(); }
    // For work that polls a plain atomic (the media exports), valid while a copy lives.
    const std::atomic<bool>* atomic() const noexcept { return flag_.get(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

} // namespace wexi

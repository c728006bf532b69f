#pragma once

namespace wexi {

// Ends a thread that waits on a file descriptor: the owner raises the signal, and the thread's
// next wait returns at once instead of blocking. Once raised it stays raised.
class StopSignal {
public:
    // Throws std::system_error when the kernel has no event descriptor to give.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise() noexcept;

    // Blocks until the descriptor can be read (true) or the signal is raised (false).
    bool waitReadable(int descriptor) const;

    // Polls readable once the signal is raised, for a thread that waits on it together with
    // descriptors of its own.
    int descriptor() const { return event_; }

private:
    int event_ = -1;
};

} // namespace wexi

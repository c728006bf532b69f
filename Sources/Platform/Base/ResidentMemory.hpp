#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wexi {

// Unmaps memory that mapResidentMemory made.
struct ResidentMemoryUnmap {
    std::size_t bytes = 0;
    void operator()(std::uint8_t* memory) const noexcept;
};

using ResidentMemory = std::unique_ptr<std::uint8_t[], ResidentMemoryUnmap>;

// Zeroed, page-aligned memory of a mapping of its own whose pages are all present from the
// start. Fresh memory otherwise gets its pages one fault at a time as it is first written, and
// under virtualisation each fault is expensive: a 1080p picture's 2,000 faults cost tens of
// milliseconds, where having the kernel supply them in one go costs a few. (A virtual machine's
// host may still back the pages only when they are first written, which costs about as much
// again: see touchResidentMemory.) Should the kernel not supply them all now, the rest come on
// first use as usual. Throws std::invalid_argument for 0 bytes, std::bad_alloc when there is no
// memory.
ResidentMemory mapResidentMemory(std::size_t bytes);

// Writes every page of `bytes` of memory (with zeros), so that whatever first writing fresh
// memory costs is paid now, by the caller, rather than by whoever writes it next.
void touchResidentMemory(std::uint8_t* memory, std::size_t bytes) noexcept;

// Keeps the heap from holding on to what it once needed: glibc gives each busy thread a heap of
// its own, and keeps the free memory at the end of those for good (up to 64 MiB each, once it
// has seen large blocks), so one large command would leave the process that much larger. Call
// once, at the start of the process.
void keepHeapTrimmed() noexcept;

// Hands the heap's freed pages back to the system. glibc's allocator keeps what small blocks
// freed for reuse (in every thread's arena), so after a burst of them (a large command decoded,
// a full markup scene drawn) the process would otherwise stay as large as at the burst's peak.
// Takes the allocator's locks a while: call it off any queue that must keep time.
void releaseFreedHeapMemory() noexcept;

} // namespace wexi

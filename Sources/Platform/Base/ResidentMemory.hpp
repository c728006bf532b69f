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

} // namespace wexi

#include "Platform/Base/ResidentMemory.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wexi {

void ResidentMemoryUnmap::operator()(std::uint8_t* memory) const noexcept {
    if (memory)
        ::munmap(memory, bytes);
}

ResidentMemory mapResidentMemory(std::size_t bytes) {
    if (bytes == 0)
        throw std::invalid_argument("resident memory needs at least one byte");
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    return ResidentMemory(static_cast<std::uint8_t*>(memory), ResidentMemoryUnmap{bytes});
}

void touchResidentMemory(std::uint8_t* memory, std::size_t bytes) noexcept {
    std::memset(memory, 0, bytes);
}

void keepHeapTrimmed() noexcept {
#if defined(__GLIBC__)
    // glibc's starting figures (128 KiB to keep at a heap's end, 128 KiB and up in mappings of
    // their own); setting one of them stops both from growing.
    constexpr int trimThresholdBytes = 128 * 1024;
    ::mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
#endif
}

void releaseFreedHeapMemory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace wexi

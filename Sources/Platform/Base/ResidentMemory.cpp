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
    // One heap for every thread: malloc_trim() gives back the free memory at the end of the
    // main heap, but leaves it at the end of the other threads' heaps. The threads that
    // allocate while recording do so a few times a frame, so sharing one costs no time.
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFreedHeapMemory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace wexi

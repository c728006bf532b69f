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
    // malloc_trim() gives back the free memory inside the heaps and at the end of the main one,
    // not at the end of the other threads' heaps: those are cut back as memory is freed, down to
    // this much. (glibc's starting figure, which it otherwise raises to twice the largest block
    // freed, up to 64 MiB a heap. Setting it also keeps blocks of 128 KiB and more in mappings
    // of their own, given back as they are freed; sharing one heap instead would make every
    // thread wait on the one decoding a large command.)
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

/*
 * Makes shared memory that both this process and the X server attach, and lends it out as shared
 * pointers whose deleter puts the segment back on a shelf. The pool owns the shelf while leases
 * refer to it only weakly, so a lease may outlive the pool. The shelf's mutex covers the free list
 * and the count, because leases can end on other threads; new segments are made outside that lock.
 */
#include "Platform/X11/XShmPool.hpp"

#include "Platform/X11/X11Error.hpp"

#include <cerrno>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace wexi {

XShmSegment::XShmSegment(XConnection& connection, std::size_t size) : size_(size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        throw X11Error(X11Error::Kind::requestFailed,
                       std::string("cannot create shared memory: ") + std::strerror(errno));
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // Saved first, since shmctl may overwrite errno before the message is built.
        const int error = errno;
        shmctl(id, IPC_RMID, nullptr);
        throw X11Error(X11Error::Kind::requestFailed,
                       std::string("cannot map shared memory: ") + std::strerror(error));
    }
    data_ = static_cast<std::uint8_t*>(address);
    serverId_ = xcb_generate_id(connection.get());
    const bool attached =
        connection.succeeded(xcb_shm_attach_checked(connection.get(), serverId_, id, 0));
    // Marked for removal once both sides hold it: it goes when the last of them lets go, also
    // when this process is killed.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        // The destructor does not run for an object whose constructor throws, so the mapping is
        // released by hand here.
        shmdt(data_);
        connection.throwIfBroken();
        throw X11Error(X11Error::Kind::requestFailed,
                       "the X server cannot attach shared memory (is it on another machine?)");
    }
}

XShmSegment::~XShmSegment() {
    shmdt(data_);
}

XShmPool::XShmPool(XConnection& connection, std::size_t segmentSize, std::size_t capacity)
    : connection_(connection), segmentSize_(segmentSize), capacity_(capacity),
      shelf_(std::make_shared<Shelf>()) {}

XShmPool::~XShmPool() = default;

std::shared_ptr<XShmSegment> XShmPool::lease() {
    std::unique_ptr<XShmSegment> segment;
    {
        MutexLock lock(shelf_->mutex);
        if (!shelf_->free.empty()) {
            // The segment returned last is lent first, with its old contents still in it.
            segment = std::move(shelf_->free.back());
            shelf_->free.pop_back();
        } else if (shelf_->existing >= capacity_) {
            return nullptr;
        } else {
            ++shelf_->existing; // counted before it is made, and given back if that fails
        }
    }
    if (!segment) {
        try {
            segment = std::make_unique<XShmSegment>(connection_, segmentSize_);
        } catch (...) {
            MutexLock lock(shelf_->mutex);
            --shelf_->existing;
            throw;
        }
    }
    std::weak_ptr<Shelf> shelf = shelf_;
    // If making the shared pointer itself throws, the standard has it call the deleter, so the
    // released segment is not lost.
    return std::shared_ptr<XShmSegment>(
        segment.release(), [shelf](XShmSegment* returned) { giveBack(shelf, returned); });
}

void XShmPool::giveBack(const std::weak_ptr<Shelf>& shelf, XShmSegment* segment) {
    // Takes ownership before looking for the shelf: when the pool is gone, leaving this function
    // frees the segment. `existing` stays as it is, since it counts shelved segments as well as
    // lent ones.
    std::unique_ptr<XShmSegment> owned(segment);
    if (const std::shared_ptr<Shelf> open = shelf.lock()) {
        MutexLock lock(open->mutex);
        open->free.push_back(std::move(owned));
    }
}

} // namespace wexi

#pragma once

// Internal to the X11 layer: shared-memory segments that the X server writes screen grabs into,
// handed out as frames without a copy and taken back when the last frame that uses one is gone.

#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/X11/XConnection.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <xcb/shm.h>

namespace wexi {

// One System V shared-memory segment attached to this process and to the server. The server's
// attachment ends with the connection; this process's mapping ends with the object, so memory
// that frames still point to stays valid after the connection is gone.
class XShmSegment {
public:
    // Throws X11Error requestFailed when the memory or the server's attachment cannot be had.
    XShmSegment(XConnection& connection, std::size_t size);
    ~XShmSegment();
    XShmSegment(const XShmSegment&) = delete;
    XShmSegment& operator=(const XShmSegment&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    xcb_shm_seg_t serverId() const { return serverId_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    xcb_shm_seg_t serverId_ = 0;
};

// Segments of one size. A lease is a segment lent out; when its last holder lets go, the segment
// goes back to the pool (from any thread), or is freed when the pool is gone. At most `capacity`
// segments exist at once, so a consumer that holds on to frames cannot make the pool grow
// without bound.
class XShmPool {
public:
    XShmPool(XConnection& connection, std::size_t segmentSize, std::size_t capacity);
    ~XShmPool();

    // A free segment, a new one while fewer than `capacity` exist, else null. Called from the
    // thread that owns the connection.
    std::shared_ptr<XShmSegment> lease();

    std::size_t segmentSize() const { return segmentSize_; }

private:
    struct Shelf {
        Mutex mutex;
        std::vector<std::unique_ptr<XShmSegment>> free WEXI_GUARDED_BY(mutex);
        std::size_t existing WEXI_GUARDED_BY(mutex) = 0;
    };
    static void giveBack(const std::weak_ptr<Shelf>& shelf, XShmSegment* segment);

    XConnection& connection_;
    std::size_t segmentSize_;
    std::size_t capacity_;
    std::shared_ptr<Shelf> shelf_;
};

} // namespace wexi

/*
 * Hands out pictures of one format and size and takes them back for reuse. createPixelBuffer()
 * picks an idle picture or makes one, and wraps it in a shared_ptr whose deleter, Return, brings
 * it back when the last holder lets go. The pool and the deleters share State, so a picture may
 * outlive its pool; once the destructor has closed the state, returning pictures are freed.
 * Pictures are made and freed outside the lock, so that slow memory work does not block other
 * callers.
 */
#include "Platform/Base/PixelBufferPool.hpp"

#include "Platform/Base/ThreadAnnotations.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace wexi {

struct PixelBufferPool::State {
    Mutex mutex;
    std::vector<std::shared_ptr<PixelBuffer>> idle WEXI_GUARDED_BY(mutex);
    // Counts pictures handed out or being made, not idle ones.
    std::size_t inUse WEXI_GUARDED_BY(mutex) = 0;
    bool open WEXI_GUARDED_BY(mutex) = true;
};

// The deleter of a handed-out picture: it puts the picture back instead of freeing it.
struct PixelBufferPool::Return {
    std::shared_ptr<State> state;
    std::shared_ptr<PixelBuffer> buffer;

    // The argument goes unused because buffer owns the picture. Moving buffer out lets go of it
    // now, even if a weak_ptr keeps the control block, and this deleter with it, alive.
    void operator()(PixelBuffer*) {
        std::shared_ptr<PixelBuffer> picture = std::move(buffer);
        MutexLock lock(state->mutex);
        --state->inUse;
        if (state->open)
            state->idle.push_back(std::move(picture));
        // Otherwise the picture is freed here, once the lock is left.
    }
};

PixelBufferPool::PixelBufferPool(Attributes attributes)
    : attributes_(attributes), state_(std::make_shared<State>()) {
    if (attributes_.width <= 0 || attributes_.height <= 0)
        throw std::invalid_argument("pixel buffer size must be positive");
}

PixelBufferPool::~PixelBufferPool() {
    std::vector<std::shared_ptr<PixelBuffer>> idle;
    {
        MutexLock lock(state_->mutex);
        state_->open = false;
        idle.swap(state_->idle);
    }
}

std::shared_ptr<PixelBuffer> PixelBufferPool::createPixelBuffer(std::size_t allocationThreshold) {
    std::shared_ptr<PixelBuffer> picture;
    {
        MutexLock lock(state_->mutex);
        // Idle pictures do not count: with a threshold of 3 and three pictures out, the fourth
        // call gets null however many are idle.
        if (state_->inUse >= allocationThreshold)
            return nullptr;
        if (!state_->idle.empty()) {
            // The picture returned last goes out first, and its pixels are not cleared.
            picture = std::move(state_->idle.back());
            state_->idle.pop_back();
        }
        // Counted before the picture exists, so that callers on other threads cannot pass the
        // threshold while it is being made; the catch below takes the count back.
        ++state_->inUse;
    }
    if (!picture) {
        try {
            picture = PixelBuffer::makeResident(attributes_.format, attributes_.width,
                                                attributes_.height, attributes_.range);
        } catch (...) {
            MutexLock lock(state_->mutex);
            --state_->inUse;
            throw;
        }
    }
    // Read before picture is moved into the deleter. If the shared_ptr cannot allocate its control
    // block, it runs the deleter, which returns the picture and lowers the count.
    PixelBuffer* raw = picture.get();
    return std::shared_ptr<PixelBuffer>(raw, Return{state_, std::move(picture)});
}

void PixelBufferPool::stock(std::vector<std::shared_ptr<PixelBuffer>> pictures) {
    // A BGRA picture is always full range, whatever the attributes say.
    const YCbCrRange range =
        attributes_.format == PixelFormat::bgra ? YCbCrRange::full : attributes_.range;
    MutexLock lock(state_->mutex);
    // Stocked pictures go straight to the idle list and leave inUse alone; null entries are passed
    // over.
    for (std::shared_ptr<PixelBuffer>& picture : pictures) {
        if (picture && picture->format() == attributes_.format &&
            picture->width() == attributes_.width && picture->height() == attributes_.height &&
            picture->range() == range)
            state_->idle.push_back(std::move(picture));
    }
    // The others are freed as `pictures` goes, once the lock is left.
}

void PixelBufferPool::flush() {
    // Must be declared before the lock: locals are destroyed in reverse order, so the pictures are
    // freed after the mutex is released.
    std::vector<std::shared_ptr<PixelBuffer>> idle;
    MutexLock lock(state_->mutex);
    idle.swap(state_->idle);
}

std::size_t PixelBufferPool::buffersInUse() const {
    MutexLock lock(state_->mutex);
    return state_->inUse;
}

bool PixelBufferPool::isPooled(const std::shared_ptr<const PixelBuffer>& buffer) {
    // Finds Return on a pointer from createPixelBuffer() and on its copies. It tells that a pool
    // handed the picture out, not which pool.
    return buffer && std::get_deleter<Return>(buffer) != nullptr;
}

} // namespace wexi

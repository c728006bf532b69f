#include "Platform/Base/PixelBufferPool.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wexi {

struct PixelBufferPool::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<PixelBuffer>> idle;
    std::size_t inUse = 0;
    bool open = true;
};

// The deleter of a handed-out picture: it puts the picture back instead of freeing it.
struct PixelBufferPool::Return {
    std::shared_ptr<State> state;
    std::shared_ptr<PixelBuffer> buffer;

    void operator()(PixelBuffer*) {
        std::shared_ptr<PixelBuffer> picture = std::move(buffer);
        std::lock_guard lock(state->mutex);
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
        std::lock_guard lock(state_->mutex);
        state_->open = false;
        idle.swap(state_->idle);
    }
}

std::shared_ptr<PixelBuffer> PixelBufferPool::createPixelBuffer(std::size_t allocationThreshold) {
    std::shared_ptr<PixelBuffer> picture;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->inUse >= allocationThreshold)
            return nullptr;
        if (!state_->idle.empty()) {
            picture = std::move(state_->idle.back());
            state_->idle.pop_back();
        }
        ++state_->inUse;
    }
    if (!picture) {
        try {
            picture = PixelBuffer::makeResident(attributes_.format, attributes_.width,
                                                attributes_.height, attributes_.range);
        } catch (...) {
            std::lock_guard lock(state_->mutex);
            --state_->inUse;
            throw;
        }
    }
    PixelBuffer* raw = picture.get();
    return std::shared_ptr<PixelBuffer>(raw, Return{state_, std::move(picture)});
}

void PixelBufferPool::stock(std::vector<std::shared_ptr<PixelBuffer>> pictures) {
    // A BGRA picture is always full range, whatever the attributes say.
    const YCbCrRange range =
        attributes_.format == PixelFormat::bgra ? YCbCrRange::full : attributes_.range;
    std::lock_guard lock(state_->mutex);
    for (std::shared_ptr<PixelBuffer>& picture : pictures) {
        if (picture && picture->format() == attributes_.format &&
            picture->width() == attributes_.width && picture->height() == attributes_.height &&
            picture->range() == range)
            state_->idle.push_back(std::move(picture));
    }
    // The others are freed as `pictures` goes, once the lock is left.
}

void PixelBufferPool::flush() {
    std::vector<std::shared_ptr<PixelBuffer>> idle;
    std::lock_guard lock(state_->mutex);
    idle.swap(state_->idle);
}

std::size_t PixelBufferPool::buffersInUse() const {
    std::lock_guard lock(state_->mutex);
    return state_->inUse;
}

bool PixelBufferPool::isPooled(const std::shared_ptr<const PixelBuffer>& buffer) {
    return buffer && std::get_deleter<Return>(buffer) != nullptr;
}

} // namespace wexi

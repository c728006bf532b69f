/*
 * Lays out, allocates and copies pictures, and sizes PCM audio buffers. For pictures, lay() fills
 * in the geometry and returns the byte count; make() and makeResident() then differ in where the
 * memory comes from, while wrapBGRA() checks the layout of memory that already exists. base_
 * points at the first byte in each case, and storage_ or owner_ keeps that memory alive. The audio
 * functions share one size rule: one plane per channel when planar, otherwise a single plane
 * holding every channel.
 */
#include "Platform/Base/MediaBuffers.hpp"

#include "Platform/Base/ResidentMemory.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace wexi {

namespace {

constexpr int rowAlignment = 64;

// Rounds up to a multiple of 64: a BGRA row of 1366 pixels has 5464 bytes and gets a stride of
// 5504, while 1920 pixels fill 7680 bytes exactly.
int alignedStride(int bytes) {
    return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}

} // namespace

std::size_t PixelBuffer::lay(PixelBuffer& buffer, PixelFormat format, int width, int height,
                             YCbCrRange range) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("pixel buffer size must be positive");
    buffer.format_ = format;
    buffer.width_ = width;
    buffer.height_ = height;
    buffer.range_ = range;
    if (format == PixelFormat::bgra) {
        buffer.strides_ = {alignedStride(width * 4), 0};
        return static_cast<std::size_t>(buffer.strides_[0]) * height;
    }
    // Odd sizes round up so that the last column and row still have chroma. 1919 x 1079 gives 960
    // x 540 chroma samples and two strides of 1920, so 2071680 + 1036800 = 3108480 bytes.
    const int chromaWidth = (width + 1) / 2;
    buffer.strides_ = {alignedStride(width), alignedStride(chromaWidth * 2)};
    const auto lumaBytes = static_cast<std::size_t>(buffer.strides_[0]) * height;
    const auto chromaBytes = static_cast<std::size_t>(buffer.strides_[1]) * ((height + 1) / 2);
    buffer.offsets_ = {0, lumaBytes};
    return lumaBytes + chromaBytes;
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(PixelFormat format, int width, int height,
                                               YCbCrRange range) {
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->storage_.resize(lay(*buffer, format, width, height, range));
    // Taken only after resize(), which allocates the bytes; nothing resizes the vector later, so
    // base_ stays valid.
    buffer->base_ = buffer->storage_.data();
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::makeResident(PixelFormat format, int width, int height,
                                                       YCbCrRange range) {
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    const std::size_t bytes = lay(*buffer, format, width, height, range);
    ResidentMemory memory = mapResidentMemory(bytes);
    touchResidentMemory(memory.get(), bytes);
    // release() gives the memory up without unmapping it, so owner_ needs the deleter that came
    // with it. Should the shared_ptr fail to allocate its control block, it calls that deleter
    // itself and nothing leaks.
    const ResidentMemoryUnmap unmap = memory.get_deleter();
    buffer->base_ = memory.get();
    buffer->owner_ = std::shared_ptr<std::uint8_t>(memory.release(), unmap);
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrapBGRA(int width, int height, int stride,
                                                   std::uint8_t* pixels,
                                                   std::shared_ptr<void> owner) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("pixel buffer size must be positive");
    // Existing memory cannot be realigned without a copy, so a layout that does not fit is
    // refused. For a width of 100, a stride of 448 passes with 48 bytes of padding, while 400
    // holds the row but is no multiple of 64.
    if (pixels == nullptr || stride < width * 4 || stride % rowAlignment != 0 ||
        reinterpret_cast<std::uintptr_t>(pixels) % rowAlignment != 0)
        throw std::invalid_argument("wrapped pixels must be 64-byte aligned rows");
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = PixelFormat::bgra;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->strides_ = {stride, 0};
    buffer->owner_ = std::move(owner);
    buffer->base_ = pixels;
    return buffer;
}

void copyPixels(const PixelBuffer& source, PixelBuffer& destination) {
    if (source.format() != destination.format() || source.width() != destination.width() ||
        source.height() != destination.height())
        throw std::invalid_argument("pictures of different layouts cannot be copied");
    for (int plane = 0; plane < source.planeCount(); ++plane) {
        // The bytes of a row that carry picture data. An NV12 chroma row has two bytes for each
        // half-width sample, so a picture 5 pixels wide has 6.
        const auto rowBytes = static_cast<std::size_t>(
            plane == 0 && source.format() == PixelFormat::bgra ? source.width() * 4
            : plane == 0                                       ? source.width()
                                                               : (source.width() + 1) / 2 * 2);
        const std::uint8_t* from = source.plane(plane);
        std::uint8_t* to = destination.plane(plane);
        // One copy takes the whole plane, padding included, so both sides must hold stride times
        // rows in full, even for the last row.
        if (source.stride(plane) == destination.stride(plane)) {
            std::memcpy(to, from,
                        static_cast<std::size_t>(source.stride(plane)) *
                            static_cast<std::size_t>(source.planeHeight(plane)));
            continue;
        }
        // Strides differ only when a wrapped picture is involved, since lay() gives equal sizes
        // equal strides. The padding in the destination is left as it was.
        for (int row = 0; row < source.planeHeight(plane); ++row) {
            std::memcpy(to + static_cast<std::ptrdiff_t>(row) * destination.stride(plane),
                        from + static_cast<std::ptrdiff_t>(row) * source.stride(plane), rowBytes);
        }
    }
}

std::size_t bytesPerSample(AudioSampleFormat format) {
    switch (format) {
    case AudioSampleFormat::float32Interleaved:
    case AudioSampleFormat::float32Planar:
        return 4;
    case AudioSampleFormat::int16Interleaved:
    case AudioSampleFormat::int16Planar:
        return 2;
    }
    return 0;
}

bool isPlanar(AudioSampleFormat format) {
    return format == AudioSampleFormat::float32Planar || format == AudioSampleFormat::int16Planar;
}

AudioSampleBuffer AudioSampleBuffer::make(AudioSampleFormat format, int sampleRate, int channels,
                                          int frameCount, MediaTime presentationTime) {
    AudioSampleBuffer buffer;
    buffer.format = format;
    buffer.sampleRate = sampleRate;
    buffer.channels = channels;
    buffer.frameCount = frameCount;
    buffer.presentationTime = presentationTime;
    // Returns the description without planes, because a negative count would become a huge size
    // when converted to std::size_t.
    if (channels <= 0 || frameCount < 0)
        return buffer;
    // For 480 stereo frames of 16-bit samples, interleaved gives one plane of 1920 bytes and
    // planar gives two of 960.
    const std::size_t planeCount = isPlanar(format) ? static_cast<std::size_t>(channels) : 1;
    const std::size_t samplesPerPlane = static_cast<std::size_t>(frameCount) *
                                        (isPlanar(format) ? 1 : static_cast<std::size_t>(channels));
    buffer.planes.assign(planeCount,
                         std::vector<std::uint8_t>(samplesPerPlane * bytesPerSample(format)));
    return buffer;
}

bool AudioSampleBuffer::dataMatchesFormat() const {
    // Rules out negative counts before the casts below; the sizes are then worked out as make()
    // does, so a buffer filled in by hand can be checked against them.
    if (!hasFormat())
        return false;
    const std::size_t planeCount = isPlanar(format) ? static_cast<std::size_t>(channels) : 1;
    if (planes.size() != planeCount)
        return false;
    const std::size_t samplesPerPlane = static_cast<std::size_t>(frameCount) *
                                        (isPlanar(format) ? 1 : static_cast<std::size_t>(channels));
    for (const auto& plane : planes) {
        if (plane.size() != samplesPerPlane * bytesPerSample(format))
            return false;
    }
    return true;
}

} // namespace wexi

#pragma once

#include "Platform/Base/MediaTime.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wexi {

enum class PixelFormat {
    // One plane, 4 bytes a pixel: B, G, R, A in memory (what X11 and cairo give).
    bgra,
    // Two planes: full-size luma, then half-size interleaved Cb/Cr (what cameras give).
    nv12,
};

// How the codes of a YCbCr picture map to colours: luma 16-235 and chroma 16-240 (video range),
// or the whole 0-255 (full range). A BGRA picture is always full range.
enum class YCbCrRange { video, full };

// The pixels of one picture, owned. Frames share it by pointer so that handing a picture to an
// encoder thread or retiming it never copies pixels.
class PixelBuffer {
public:
    // Rows start on 64-byte boundaries so that converters can use their vector paths.
    static std::shared_ptr<PixelBuffer> make(PixelFormat format, int width, int height,
                                             YCbCrRange range = YCbCrRange::video);
    // The same in resident memory (Platform/Base/ResidentMemory.hpp), every page of it written
    // once already: costlier to make than heap memory that is used again, about half the cost of
    // fresh heap memory, and nothing is left for its first writer to pay. For pictures that are
    // kept and reused, as a pool's are.
    static std::shared_ptr<PixelBuffer> makeResident(PixelFormat format, int width, int height,
                                                     YCbCrRange range = YCbCrRange::video);
    // A BGRA picture in memory that someone else owns (shared memory that an X server has just
    // written a screen grab into), so that it reaches the encoder without a copy. `owner` is
    // kept alive as long as the buffer and released with it; the memory must stay valid until
    // then. The same row alignment holds: `pixels` and `stride` must be multiples of 64.
    static std::shared_ptr<PixelBuffer> wrapBGRA(int width, int height, int stride,
                                                 std::uint8_t* pixels, std::shared_ptr<void> owner);

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    YCbCrRange range() const { return format_ == PixelFormat::bgra ? YCbCrRange::full : range_; }
    int planeCount() const { return format_ == PixelFormat::bgra ? 1 : 2; }
    int stride(int plane) const { return strides_[static_cast<std::size_t>(plane)]; }
    int planeHeight(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
    std::uint8_t* plane(int index) { return base_ + offsets_[static_cast<std::size_t>(index)]; }
    const std::uint8_t* plane(int index) const {
        return base_ + offsets_[static_cast<std::size_t>(index)];
    }

private:
    PixelBuffer() = default;
    // A picture of that layout with no memory yet; returns the bytes it needs.
    static std::size_t lay(PixelBuffer& buffer, PixelFormat format, int width, int height,
                           YCbCrRange range);

    PixelFormat format_ = PixelFormat::bgra;
    int width_ = 0;
    int height_ = 0;
    YCbCrRange range_ = YCbCrRange::video;
    std::array<int, 2> strides_{};
    std::array<std::size_t, 2> offsets_{};
    std::vector<std::uint8_t> storage_;
    std::shared_ptr<void> owner_;
    std::uint8_t* base_ = nullptr;
};

// Copies the picture of `source` into `destination` row by row. Throws std::invalid_argument
// when the two differ in format or size.
void copyPixels(const PixelBuffer& source, PixelBuffer& destination);

// What a source says about how a sample may be decoded and shown; absent when it says nothing.
// Whoever derives a new picture from a sample carries these over.
struct VideoSampleAttachments {
    std::optional<bool> notSync;
    std::optional<bool> partialSync;
    std::optional<bool> hasRedundantCoding;
    std::optional<bool> isDependedOnByOthers;
    std::optional<bool> dependsOnOthers;
    std::optional<bool> earlierDisplayTimesAllowed;
    std::optional<bool> displayImmediately;
    std::optional<bool> doNotDisplay;

    friend bool operator==(const VideoSampleAttachments&, const VideoSampleAttachments&) = default;
};

// One video sample: shared pixels with their timing on the capture clock.
struct VideoFrame {
    std::shared_ptr<const PixelBuffer> pixels;
    MediaTime presentationTime;
    // Invalid or zero when the source does not know it.
    MediaTime duration;
    // Invalid when the source does not know it (frames are decoded in presentation order).
    MediaTime decodeTime;
    VideoSampleAttachments attachments;
};

enum class AudioSampleFormat {
    float32Interleaved,
    float32Planar,
    int16Interleaved,
    int16Planar,
};

std::size_t bytesPerSample(AudioSampleFormat format);
bool isPlanar(AudioSampleFormat format);

// One buffer of PCM audio with its presentation time on the capture clock. Interleaved formats
// keep every sample in plane 0; planar formats keep one plane a channel.
struct AudioSampleBuffer {
    AudioSampleFormat format = AudioSampleFormat::float32Interleaved;
    int sampleRate = 0;
    int channels = 0;
    int frameCount = 0;
    MediaTime presentationTime;
    std::vector<std::vector<std::uint8_t>> planes;

    // A buffer of the given layout whose samples are all zero.
    static AudioSampleBuffer make(AudioSampleFormat format, int sampleRate, int channels,
                                  int frameCount, MediaTime presentationTime);

    // Typed views of a plane; the caller knows the format.
    float* floatPlane(std::size_t index) { return reinterpret_cast<float*>(planes[index].data()); }
    const float* floatPlane(std::size_t index) const {
        return reinterpret_cast<const float*>(planes[index].data());
    }
    std::int16_t* int16Plane(std::size_t index) {
        return reinterpret_cast<std::int16_t*>(planes[index].data());
    }

    // The layout is described and the planes hold exactly the samples it describes.
    bool hasFormat() const { return sampleRate > 0 && channels > 0 && frameCount >= 0; }
    bool dataMatchesFormat() const;
    // frameCount at sampleRate as a media time.
    MediaTime duration() const { return MediaTime::make(frameCount, sampleRate); }
};

} // namespace wexi

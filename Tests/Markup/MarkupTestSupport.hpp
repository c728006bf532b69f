#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "Support/MediaTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Frames and markup for the frame processor's tests: plain grey screen frames, and batches that
// each add one solid red block, so that a decoded frame shows at a glance which blocks it holds.
namespace wexi::markup_testing {

constexpr int frameWidth = 320;
constexpr int frameHeight = 180;
// Where the blocks lie: block k spans columns [blockLeft(k), blockLeft(k) + blockSize) of the
// rows [blockTop, blockTop + blockSize).
constexpr int blockSize = 40;
constexpr int blockTop = 70;
constexpr int blockLeft(int block) {
    return 10 + block * 60;
}
constexpr int screenGrey = 60;

// Frame i of a 30-a-second capture.
inline MediaTime frameTime(int index) {
    return MediaTime::make(30 + index, 30);
}

inline VideoFrame frameAt(int index, int width = frameWidth, int height = frameHeight) {
    auto picture = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y)
        std::fill_n(picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0),
                    width * 4, static_cast<std::uint8_t>(screenGrey));
    VideoFrame frame;
    frame.pixels = std::move(picture);
    frame.presentationTime = frameTime(index);
    frame.duration = MediaTime::make(1, 30);
    return frame;
}

inline MarkupPoint pixelPoint(int x, int y, int width = frameWidth, int height = frameHeight) {
    return MarkupPoint(static_cast<std::int64_t>(x) * 65535 / width,
                       static_cast<std::int64_t>(y) * 65535 / height);
}

// A thick red stroke that zig-zags a row at a time over the block's square, filling it.
inline MarkupAction redBlock(const std::string& actionId, int block) {
    const int left = blockLeft(block);
    const int right = left + blockSize - 1;
    std::vector<MarkupPoint> points;
    for (int y = blockTop; y < blockTop + blockSize; ++y) {
        const bool forwards = (y - blockTop) % 2 == 0;
        points.push_back(pixelPoint(forwards ? left : right, y));
        points.push_back(pixelPoint(forwards ? right : left, y));
    }
    return MarkupAction::Freehand{
        actionId, MarkupStyle(MarkupColor(255, 0, 0, 255), MarkupWidthPreset::thick),
        std::move(points), std::nullopt, std::nullopt};
}

// One batch that completes red block `block` (0 to 4).
inline MarkupBatch strokeBatch(const std::string& batchId, std::int64_t baseRevision,
                               std::int64_t nextRevision, const std::string& actionId, int block) {
    return MarkupBatch{batchId,
                       baseRevision,
                       nextRevision,
                       {MarkupOperation::CompleteAction{redBlock(actionId, block)}}};
}

// Every frame of a file of the frame size, decoded to RGB one for one (none repeated or dropped
// to fill a rate), through a scratch file in `scratch`.
inline std::vector<std::vector<std::uint8_t>>
decodeRGBFrames(const std::filesystem::path& file, const std::filesystem::path& scratch) {
    const auto raw = scratch / "frames.rgb";
    const auto result = testing::runCommand({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i",
                                             file.string(), "-vsync", "passthrough", "-f",
                                             "rawvideo", "-pix_fmt", "rgb24", raw.string()});
    if (result.status != 0)
        throw std::runtime_error("ffmpeg could not decode " + file.string() + ": " + result.output);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const std::size_t size = static_cast<std::size_t>(frameWidth) * frameHeight * 3;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t offset = 0; offset + size <= bytes.size(); offset += size)
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return frames;
}

struct RGB {
    int r = 0;
    int g = 0;
    int b = 0;
};

inline RGB pixelAt(const std::vector<std::uint8_t>& frame, int x, int y) {
    const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * frameWidth + x) * 3;
    return RGB{p[0], p[1], p[2]};
}

// A block's red after encoding, and the screen's grey.
inline bool isRed(RGB c) {
    return c.r > 150 && c.g < 100 && c.b < 100;
}
inline bool isScreen(RGB c) {
    const auto near = [](int value) { return value > screenGrey - 25 && value < screenGrey + 25; };
    return near(c.r) && near(c.g) && near(c.b);
}

// The centre of block `block`.
inline RGB blockCentre(const std::vector<std::uint8_t>& frame, int block) {
    return pixelAt(frame, blockLeft(block) + blockSize / 2, blockTop + blockSize / 2);
}

} // namespace wexi::markup_testing

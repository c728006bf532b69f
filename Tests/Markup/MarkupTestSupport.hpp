#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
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

} // namespace wexi::markup_testing

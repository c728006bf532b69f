/*
 * Checks a cut against its NV12 source and its destination, then either copies rows or lets
 * libswscale resize them. Both public overloads end in the same path: the one taking a PixelBuffer
 * only unpacks its planes, strides and size. The scaling context is kept between calls and rebuilt
 * when a size changes, so a run of equal requests sets it up once.
 */
#include "Platform/Media/NV12Transfer.hpp"

#include "Platform/Media/FFmpegHandles.hpp"

#include <cstring>

namespace wexi {

// The four sizes describe the context beside them and mean nothing while it is null.
struct NV12Transfer::Scaler {
    SwsContextHandle context;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int destinationWidth = 0;
    int destinationHeight = 0;
};

namespace {

bool isEvenAndPositive(int value) {
    return value > 0 && value % 2 == 0;
}

} // namespace

NV12Transfer::NV12Transfer() : scaler_(std::make_unique<Scaler>()) {}

NV12Transfer::~NV12Transfer() = default;

bool NV12Transfer::transfer(const PixelBuffer& source, const Rect& cut,
                            const Destination& destination) {
    // The bounds are tested by subtraction, because cut.x + cut.width could overflow an int.
    // Origins are tested for being negative first, which keeps the subtraction itself in range.
    if (source.format() != PixelFormat::nv12 || cut.x < 0 || cut.y < 0 || cut.x % 2 != 0 ||
        cut.y % 2 != 0 || !isEvenAndPositive(cut.width) || !isEvenAndPositive(cut.height) ||
        cut.width > source.width() - cut.x || cut.height > source.height() - cut.y) {
        return false;
    }
    if (!isEvenAndPositive(destination.width) || !isEvenAndPositive(destination.height) ||
        !destination.luma || !destination.chroma || destination.lumaStride < destination.width ||
        destination.chromaStride < destination.width) {
        return false;
    }
    // The cut's top-left corner in both planes; a chroma row holds width / 2 Cb, Cr pairs, so
    // the even x is also its byte offset there.
    const std::uint8_t* luma =
        source.plane(0) + static_cast<std::ptrdiff_t>(cut.y) * source.stride(0) + cut.x;
    // Chroma has half as many rows: a cut at x 4, y 6 starts at byte 4 of luma row 6 and at byte 4
    // of chroma row 3.
    const std::uint8_t* chroma =
        source.plane(1) + static_cast<std::ptrdiff_t>(cut.y / 2) * source.stride(1) + cut.x;

    // Rows are copied one at a time since the two strides may differ; the cached scaler is left as
    // it was.
    if (cut.width == destination.width && cut.height == destination.height) {
        for (int row = 0; row < cut.height; ++row) {
            std::memcpy(destination.luma +
                            static_cast<std::ptrdiff_t>(row) * destination.lumaStride,
                        luma + static_cast<std::ptrdiff_t>(row) * source.stride(0),
                        static_cast<std::size_t>(cut.width));
        }
        // Half the rows, but the full width in bytes: 640 pixels across are 320 pairs of two
        // bytes.
        for (int row = 0; row < cut.height / 2; ++row) {
            std::memcpy(destination.chroma +
                            static_cast<std::ptrdiff_t>(row) * destination.chromaStride,
                        chroma + static_cast<std::ptrdiff_t>(row) * source.stride(1),
                        static_cast<std::size_t>(cut.width));
        }
        return true;
    }

    Scaler& scaler = *scaler_;
    // Strides are not compared, as they are handed over with each sws_scale call and are not part
    // of the context.
    if (!scaler.context || scaler.sourceWidth != cut.width || scaler.sourceHeight != cut.height ||
        scaler.destinationWidth != destination.width ||
        scaler.destinationHeight != destination.height) {
        scaler.context.reset(sws_getContext(cut.width, cut.height, AV_PIX_FMT_NV12,
                                            destination.width, destination.height, AV_PIX_FMT_NV12,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr));
        // The sizes are stored only after success; a failure leaves the context null, so the next
        // scaling call tries again.
        if (!scaler.context) {
            return false;
        }
        scaler.sourceWidth = cut.width;
        scaler.sourceHeight = cut.height;
        scaler.destinationWidth = destination.width;
        scaler.destinationHeight = destination.height;
    }
    const std::uint8_t* sourcePlanes[4] = {luma, chroma, nullptr, nullptr};
    const int sourceStrides[4] = {source.stride(0), source.stride(1), 0, 0};
    std::uint8_t* destinationPlanes[4] = {destination.luma, destination.chroma, nullptr, nullptr};
    const int destinationStrides[4] = {destination.lumaStride, destination.chromaStride, 0, 0};
    // The slice starts at row 0 because the plane pointers already stand at the cut's corner.
    // Fewer output rows than the full height count as failure.
    return sws_scale(scaler.context.get(), sourcePlanes, sourceStrides, 0, cut.height,
                     destinationPlanes, destinationStrides) == destination.height;
}

bool NV12Transfer::transfer(const PixelBuffer& source, const Rect& cut, PixelBuffer& destination) {
    if (destination.format() != PixelFormat::nv12) {
        return false;
    }
    return transfer(source, cut,
                    Destination{destination.plane(0), destination.stride(0), destination.plane(1),
                                destination.stride(1), destination.width(), destination.height()});
}

} // namespace wexi

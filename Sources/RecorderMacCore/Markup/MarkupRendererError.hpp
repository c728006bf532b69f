#pragma once

#include <exception>

namespace wexi {

// Why markup could not be drawn for a frame. The renderer has no texts of its own; what() is
// the case's name for diagnostics.
class MarkupRendererError : public std::exception {
public:
    enum class Kind {
        invalidDimensions, // a side not positive, or the bitmap above the size cap
        allocationFailed   // no memory for the bitmap, or no drawing surface over it
    };

    explicit MarkupRendererError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

} // namespace wexi

/*
 * Maps an error's kind to a fixed string literal, so describing a failure allocates nothing and
 * cannot throw.
 */
#include "RecorderMacCore/Markup/MarkupRendererError.hpp"

namespace wexi {

const char* MarkupRendererError::what() const noexcept {
    switch (kind_) {
    case Kind::invalidDimensions:
        return "invalidDimensions";
    case Kind::allocationFailed:
        break;
    }
    return "allocationFailed";
}

} // namespace wexi

#pragma once

#include <exception>

namespace wexi {

// A source identifier that the catalogue does not hold, or one that names a source of another
// kind. It has no text of its own, so its description is the case's name.
class CaptureSourceCatalogError : public std::exception {
public:
    enum class Kind { sourceNotFound };

    explicit CaptureSourceCatalogError(Kind kind = Kind::sourceNotFound) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return "sourceNotFound"; }

private:
    Kind kind_;
};

} // namespace wexi

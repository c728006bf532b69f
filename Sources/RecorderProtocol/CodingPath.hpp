#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

/// Where a reader or writer stands inside a JSON document: a chain of object keys and array
/// indices from the top-level value. Each step lives on the stack of the function that reads that
/// level and points at its parent, so walking into a value costs no allocation; the chain is only
/// turned into strings when a failure is reported. A path must not outlive the path it was made
/// from, nor the key text it names.
class CodingPath {
public:
    /// The top-level value.
    constexpr CodingPath() = default;

    /// The member `key` of the object at this path.
    CodingPath appending(std::string_view key) const noexcept { return CodingPath(this, key); }
    /// The element `index` of the array at this path.
    CodingPath appending(std::size_t index) const noexcept { return CodingPath(this, index); }

    bool isRoot() const noexcept { return parent_ == nullptr; }

    /// One string per step from the top: a key as written, an index as "[3]".
    std::vector<std::string> components() const;

    /// The steps joined as "operations[3].action.id"; empty at the top level.
    static std::string describe(const std::vector<std::string>& components);

private:
    CodingPath(const CodingPath* parent, std::string_view key) noexcept
        : parent_(parent), key_(key) {}
    CodingPath(const CodingPath* parent, std::size_t index) noexcept
        : parent_(parent), index_(index), isIndex_(true) {}

    const CodingPath* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

} // namespace wexi

#pragma once

#include <cstddef>
#include <string_view>

namespace wexi {

/// True when the UTF-8 text holds at most `limit` user-perceived characters (Unicode extended
/// grapheme clusters, as ICU segments them). Segmentation stops as soon as the limit is passed.
bool hasAtMostGraphemeClusters(std::string_view utf8, std::size_t limit);

} // namespace wexi

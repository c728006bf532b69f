#pragma once

#include <cstddef>
#include <string_view>

namespace wexi {

/// True when the UTF-8 text holds at most `limit` user-perceived characters (Unicode extended
/// grapheme clusters, as ICU segments them). Segmentation stops as soon as the limit is passed.
bool hasAtMostGraphemeClusters(std::string_view utf8, std::size_t limit);

/// The first `limit` user-perceived characters of the UTF-8 text (all of it when it holds fewer),
/// so that a cut never splits a character. Without ICU's segmentation data the cut falls on code
/// point boundaries instead.
std::string_view graphemeClusterPrefix(std::string_view utf8, std::size_t limit);

} // namespace wexi

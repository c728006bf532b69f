#pragma once

// Internal to the X11 layer: the displays of a connection, for the listing and for the stream,
// which must find its display again at every check.

#include "Platform/X11/X11Display.hpp"
#include "Platform/X11/XConnection.hpp"

#include <vector>

namespace wexi {

// The active RandR monitors, or the whole screen as one display when the server has none
// (X11SourceLister::listDisplays tells the rules). Empty when the connection broke.
std::vector<X11Display> listXDisplays(XConnection& connection);

} // namespace wexi

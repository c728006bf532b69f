/*
 * Lists the displays in stages that share one vector: the RandR monitors with their names, then a
 * primary chosen if none is marked, then the whole root window as a single entry if the vector is
 * still empty. A connection found broken before any monitor was read gives an empty list instead
 * of that last entry.
 */
#include "Platform/X11/XDisplayList.hpp"

#include <algorithm>

#include <xcb/randr.h>

namespace wexi {

namespace {

// RandR has monitor requests from 1.5 on: 1.4 fails here, 1.5 and 2.0 pass. No extension or no
// reply also answers false.
bool hasMonitors(XConnection& connection) {
    if (!connection.hasExtension(&xcb_randr_id))
        return false;
    const auto version = waitForReply(connection, xcb_randr_query_version_reply,
                                      xcb_randr_query_version(connection.get(), 1, 5));
    return version && (version->major_version > 1 ||
                       (version->major_version == 1 && version->minor_version >= 5));
}

} // namespace

std::vector<X11Display> listXDisplays(XConnection& connection) {
    std::vector<X11Display> displays;
    if (hasMonitors(connection)) {
        const auto monitors =
            waitForReply(connection, xcb_randr_get_monitors_reply,
                         xcb_randr_get_monitors(connection.get(), connection.root(), 1));
        if (!monitors && connection.isBroken())
            return {};
        if (monitors) {
            std::vector<xcb_get_atom_name_cookie_t> names;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                X11Display display;
                display.id = it.data->name;
                display.frame = {it.data->x, it.data->y, it.data->width, it.data->height};
                display.isPrimary = it.data->primary != 0;
                displays.push_back(display);
                // All names are requested before the first reply is awaited, which saves a round
                // trip per monitor. names[i] belongs to displays[i], so both vectors must grow
                // together.
                names.push_back(xcb_get_atom_name(connection.get(), it.data->name));
            }
            // A name without a reply leaves its display in the list. The name's bytes are not
            // zero-terminated, hence the explicit length.
            for (std::size_t i = 0; i < displays.size(); ++i)
                if (const auto name = waitForReply(connection, xcb_get_atom_name_reply, names[i]))
                    displays[i].name.assign(
                        xcb_get_atom_name_name(name.get()),
                        static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        }
    }
    // A server that marks no monitor primary (Xvfb, or outputs never chosen) still has a
    // display that is the main one: the one at the screen's origin, else the first.
    if (!displays.empty() &&
        std::none_of(displays.begin(), displays.end(),
                     [](const X11Display& display) { return display.isPrimary; })) {
        const auto atOrigin =
            std::find_if(displays.begin(), displays.end(), [](const X11Display& display) {
                return display.frame.contains({0, 0, 1, 1});
            });
        (atOrigin != displays.end() ? *atOrigin : displays.front()).isPrimary = true;
    }
    // Checked again because hasMonitors also answers false on a broken connection.
    if (displays.empty() && !connection.isBroken()) {
        const xcb_screen_t& screen = connection.screen();
        X11Display whole;
        // The root window's id here, where monitors use their name's atom.
        whole.id = screen.root;
        whole.name = "screen";
        whole.frame = {0, 0, screen.width_in_pixels, screen.height_in_pixels};
        whole.isPrimary = true;
        displays.push_back(whole);
    }
    return displays;
}

} // namespace wexi

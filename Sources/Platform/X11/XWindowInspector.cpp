/*
 * Asks the X server about windows and turns the answers into plain values. Methods that take a
 * list of windows send a whole batch of requests before they wait for the first answer, so the
 * wait does not grow by a round trip for each window. Their results line up with the input by
 * index, and a window that gives no answer keeps the default its slot started with. The property
 * helpers at the top sort out missing properties and wrong formats, so the methods only deal with
 * values. The constructor interns the atoms and settles whether X-Resource can be asked for
 * process ids, which the later calls build on.
 */
#include "Platform/X11/XWindowInspector.hpp"

#include <deque>

#include <xcb/res.h>

namespace wexi {

namespace {

// The protocol counts this length in units of four bytes, so 4096 of them make 16 KiB. The same
// limit holds for lists, which gives at most 4096 windows or atoms from one property.
constexpr std::uint32_t maximumPropertyLongs = 4096; // 16 KiB of title is plenty

// Only sends the request. Each cookie must later go to takeProperty, which waits for the answer;
// the two are apart so that callers can send many requests first.
xcb_get_property_cookie_t askProperty(XConnection& connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type) {
    return xcb_get_property(connection.get(), 0, window, property, type, 0, maximumPropertyLongs);
}

// Null both when the request failed and when the window has no such property, which the server
// reports as a successful reply of type None. A property of another type than the one asked for
// still comes back, with its real type and no value.
XReply<xcb_get_property_reply_t> takeProperty(XConnection& connection,
                                              xcb_get_property_cookie_t cookie) {
    auto reply = waitForReply(connection, xcb_get_property_reply, cookie);
    if (reply && reply->type == XCB_ATOM_NONE)
        reply.reset();
    return reply;
}

// Takes the length from the reply and not from a terminator, so zero bytes inside the value
// survive; classNames needs them to tell its two strings apart.
std::string propertyBytes(const xcb_get_property_reply_t& reply) {
    if (reply.format != 8)
        return {};
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(&reply));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(&reply)));
}

std::vector<std::uint32_t> propertyLongs(const xcb_get_property_reply_t& reply) {
    if (reply.format != 32)
        return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(&reply));
    // The length is in bytes and xcb packs format 32 values as four bytes each, so a reply of 12
    // bytes holds 3 values.
    const int count = xcb_get_property_value_length(&reply) / 4;
    return std::vector<std::uint32_t>(values, values + count);
}

} // namespace

// Latin-1 bytes equal the first 256 Unicode code points, so each byte becomes one or two UTF-8
// bytes and no input can fail.
std::string latin1ToUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            result.push_back(c);
        } else {
            // The top two bits go into the lead byte and the lower six into the next. For 0xE9 (e
            // with acute) that is 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            result.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            result.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return result;
}

XWindowInspector::XWindowInspector(XConnection& connection) : connection_(connection) {
    // Every name this class later passes to atom() is in this list; a lookup added below needs its
    // name added here too.
    connection_.internAtoms({"WM_STATE",
                             "UTF8_STRING",
                             "_NET_WM_NAME",
                             "_NET_WM_PID",
                             "_NET_SUPPORTING_WM_CHECK",
                             "_NET_CLIENT_LIST",
                             "_NET_CLIENT_LIST_STACKING",
                             "_NET_WM_WINDOW_TYPE",
                             "_NET_WM_STATE",
                             "_NET_WM_WINDOW_TYPE_DESKTOP",
                             "_NET_WM_WINDOW_TYPE_DOCK",
                             "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                             "_NET_WM_WINDOW_TYPE_TOOLTIP",
                             "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                             "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                             "_NET_WM_WINDOW_TYPE_COMBO",
                             "_NET_WM_WINDOW_TYPE_DND",
                             "_NET_WM_STATE_ABOVE",
                             "_NET_WM_STATE_BELOW",
                             "_NET_WM_STATE_HIDDEN"});
    // The extension must be known to be there before any of its requests is sent: xcb closes the
    // connection on a request for an extension the server lacks.
    if (connection_.hasExtension(&xcb_res_id)) {
        // Client ids (and with them process ids) came with version 1.2.
        const auto version = waitForReply(connection_, xcb_res_query_version_reply,
                                          xcb_res_query_version(connection_.get(), 1, 2));
        // Passes 1.2 and 2.0 but not 1.1. A missing reply counts as no support, and
        // ownerProcessIds then relies on the window property alone.
        hasResourceExtension_ =
            version && (version->server_major > 1 ||
                        (version->server_major == 1 && version->server_minor >= 2));
    }
}

std::vector<XTopLevel> XWindowInspector::topLevels() {
    xcb_connection_t* c = connection_.get();
    const auto tree =
        waitForReply(connection_, xcb_query_tree_reply, xcb_query_tree(c, connection_.root()));
    if (!tree)
        return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    // Both requests for every child go out before any reply is read. The server lists children
    // bottom to top, and this order carries through to the result.
    for (int i = 0; i < count; ++i) {
        attributes.push_back(xcb_get_window_attributes(c, children[i]));
        geometries.push_back(xcb_get_geometry(c, children[i]));
    }
    std::vector<XTopLevel> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto attribute = waitForReply(connection_, xcb_get_window_attributes_reply,
                                            attributes[static_cast<std::size_t>(i)]);
        const auto geometry = waitForReply(connection_, xcb_get_geometry_reply,
                                           geometries[static_cast<std::size_t>(i)]);
        if (!attribute || !geometry)
            continue; // destroyed since the tree was read
        XTopLevel window;
        window.window = children[i];
        // The server's position is already the outer corner of the border, while its size leaves
        // the border out. A window of 100 x 50 with a border of 2 therefore gets a frame of 104 x
        // 54 at the same position.
        window.frame = {geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                        geometry->height + 2 * geometry->border_width};
        window.isMapped = attribute->map_state != XCB_MAP_STATE_UNMAPPED;
        window.isOverrideRedirect = attribute->override_redirect != 0;
        window.isInputOnly = attribute->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        result.push_back(window);
    }
    return result;
}

// An empty set and no set mean different things: a running manager without clients gives an empty
// set, and nullopt says that no running manager could be confirmed.
std::optional<std::unordered_set<xcb_window_t>> XWindowInspector::managedClients() {
    const xcb_atom_t check = connection_.atom("_NET_SUPPORTING_WM_CHECK");
    const auto rootCheck = takeProperty(
        connection_, askProperty(connection_, connection_.root(), check, XCB_ATOM_WINDOW));
    if (!rootCheck)
        return std::nullopt;
    const std::vector<std::uint32_t> named = propertyLongs(*rootCheck);
    if (named.empty())
        return std::nullopt;
    // A manager that died leaves its root property behind; its check window is then gone or
    // no longer names itself.
    const auto ownCheck =
        takeProperty(connection_, askProperty(connection_, named.front(), check, XCB_ATOM_WINDOW));
    // The check window's property must hold exactly one value, its own id. A window that lacks the
    // property, or names another window, does not vouch for a manager.
    if (!ownCheck || propertyLongs(*ownCheck) != std::vector<std::uint32_t>{named.front()})
        return std::nullopt;

    std::unordered_set<xcb_window_t> clients;
    // The lists are merged, and the set drops windows that stand in both. A manager that sets only
    // one of them still has its clients found.
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
        if (const auto list =
                takeProperty(connection_, askProperty(connection_, connection_.root(),
                                                      connection_.atom(name), XCB_ATOM_WINDOW)))
            for (const std::uint32_t window : propertyLongs(*list))
                clients.insert(window);
    }
    return clients;
}

std::vector<xcb_window_t>
XWindowInspector::topLevelAncestors(const std::vector<xcb_window_t>& windows) {
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_window_t> current = windows;
    // Each slot starts as "gone" and is filled only when the climb reaches a child of the root.
    // The root itself, which has no parent, and windows nested more than eight levels deep keep
    // this value too.
    std::vector<xcb_window_t> result(windows.size(), XCB_WINDOW_NONE);
    // Indices of the windows still climbing, while `current` holds how far each has come. For a
    // client C in a frame F on the root, the first round moves C's entry up to F, and the second
    // finds the root above F and records F.
    std::vector<std::size_t> open(windows.size());
    for (std::size_t i = 0; i < open.size(); ++i)
        open[i] = i;
    // One round trip a level for all windows at once; managers nest clients a few levels deep.
    for (int level = 0; level < 8 && !open.empty(); ++level) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        for (const std::size_t i : open)
            cookies.push_back(xcb_query_tree(c, current[i]));
        std::vector<std::size_t> next;
        for (std::size_t k = 0; k < open.size(); ++k) {
            const std::size_t i = open[k];
            const auto tree = waitForReply(connection_, xcb_query_tree_reply, cookies[k]);
            // Dropped from the climb by not joining `next`; the other windows go on.
            if (!tree || tree->parent == XCB_WINDOW_NONE)
                continue;
            if (tree->parent == connection_.root()) {
                result[i] = current[i];
            } else {
                current[i] = tree->parent;
                next.push_back(i);
            }
        }
        open = std::move(next);
    }
    return result;
}

// Searches level by level: the top-level first, then its children, down to its
// great-grandchildren. All windows of a level are asked together, so each level costs about two
// round trips: one for the properties and one for the children.
xcb_window_t XWindowInspector::clientOf(xcb_window_t topLevel) {
    xcb_connection_t* c = connection_.get();
    const xcb_atom_t wmState = connection_.atom("WM_STATE");
    std::vector<xcb_window_t> level{topLevel};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<xcb_get_property_cookie_t> states;
        // Asks for zero bytes of any type, since only the existence of WM_STATE matters:
        // takeProperty tells that from the type in the reply.
        for (const xcb_window_t window : level)
            states.push_back(
                xcb_get_property(c, 0, window, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
        xcb_window_t found = XCB_WINDOW_NONE;
        // Goes on through the whole level after a match, so that every reply is collected and none
        // is left waiting in xcb's queue. The first match in level order is kept.
        for (std::size_t i = 0; i < level.size(); ++i) {
            const auto state = takeProperty(connection_, states[i]);
            if (state && found == XCB_WINDOW_NONE)
                found = level[i];
        }
        if (found != XCB_WINDOW_NONE)
            return found;
        std::vector<xcb_query_tree_cookie_t> trees;
        for (const xcb_window_t window : level)
            trees.push_back(xcb_query_tree(c, window));
        // Children are appended parent by parent, which keeps the search breadth first. A window
        // destroyed in the meantime adds nothing.
        std::vector<xcb_window_t> below;
        for (auto& cookie : trees) {
            const auto tree = waitForReply(connection_, xcb_query_tree_reply, cookie);
            if (!tree)
                continue;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            below.insert(below.end(), children,
                         children + xcb_query_tree_children_length(tree.get()));
        }
        level = std::move(below);
    }
    return topLevel;
}

// Asks the server itself which local process is behind the connection that made each window. Zero
// stands for no answer, which ownerProcessIds takes as the sign to try the property.
std::vector<std::int32_t>
XWindowInspector::resourceClientProcessIds(const std::vector<xcb_window_t>& windows) {
    std::vector<std::int32_t> result(windows.size(), 0);
    if (!hasResourceExtension_)
        return result;
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_res_query_client_ids_cookie_t> cookies;
    for (const xcb_window_t window : windows) {
        // A window id is enough to name its client, because the server finds the client from any
        // resource it owns. The mask limits the answer to process ids.
        const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        cookies.push_back(xcb_res_query_client_ids(c, 1, &spec));
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto reply = waitForReply(connection_, xcb_res_query_client_ids_reply, cookies[i]);
        if (!reply)
            continue;
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
             xcb_res_client_id_value_next(&it)) {
            // An entry may be of another kind or carry no value, so both are checked before the
            // value is read.
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
                xcb_res_client_id_value_value_length(it.data) < 1)
                continue;
            const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
            // The wire value is unsigned; one above 0x7fffffff would turn negative in the result,
            // so it is left as unknown.
            if (pid > 0 && pid <= 0x7fffffffu)
                result[i] = static_cast<std::int32_t>(pid);
        }
    }
    return result;
}

std::vector<std::int32_t>
XWindowInspector::ownerProcessIds(const std::vector<xcb_window_t>& windows) {
    std::vector<std::int32_t> result = resourceClientProcessIds(windows);
    // A remote client has no local process id; what it says of itself is all there is.
    std::vector<std::pair<std::size_t, xcb_get_property_cookie_t>> asked;
    // Only windows still without an id are asked, and each cookie keeps its window's index because
    // this list can be shorter than the input. With {812, 0, 0} from the server, indices 1 and 2
    // are asked.
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (result[i] == 0)
            asked.emplace_back(i, askProperty(connection_, windows[i],
                                              connection_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL));
    for (const auto& [i, cookie] : asked)
        if (const auto reply = takeProperty(connection_, cookie)) {
            const std::vector<std::uint32_t> values = propertyLongs(*reply);
            if (!values.empty() && values.front() > 0 && values.front() <= 0x7fffffffu)
                result[i] = static_cast<std::int32_t>(values.front());
        }
    return result;
}

std::vector<std::string> XWindowInspector::titles(const std::vector<xcb_window_t>& windows) {
    const xcb_atom_t utf8 = connection_.atom("UTF8_STRING");
    std::vector<xcb_get_property_cookie_t> modern, legacy;
    // Both names are requested for every window, although the old one is often not needed: that
    // costs a spare reply, but saves a second round trip for windows that have only WM_NAME.
    for (const xcb_window_t window : windows) {
        modern.push_back(askProperty(connection_, window, connection_.atom("_NET_WM_NAME"), utf8));
        legacy.push_back(
            askProperty(connection_, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY));
    }
    std::vector<std::string> result(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto name = takeProperty(connection_, modern[i]);
        const auto oldName = takeProperty(connection_, legacy[i]);
        // The type is checked because a _NET_WM_NAME of another type arrives without its value;
        // the old name is used then. An empty name of the right type counts and gives an empty
        // title.
        if (name && name->type == utf8) {
            result[i] = propertyBytes(*name);
        } else if (oldName) {
            // STRING is Latin-1; a UTF8_STRING WM_NAME passes as it is. COMPOUND_TEXT is read as
            // Latin-1 too, which is right for its common (ASCII and Latin-1) content.
            const std::string bytes = propertyBytes(*oldName);
            result[i] = oldName->type == utf8 ? bytes : latin1ToUtf8(bytes);
        }
    }
    return result;
}

std::vector<std::string> XWindowInspector::classNames(const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> cookies;
    for (const xcb_window_t window : windows)
        cookies.push_back(askProperty(connection_, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING));
    std::vector<std::string> result(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto reply = takeProperty(connection_, cookies[i]);
        if (!reply)
            continue;
        // "instance\0class\0"
        const std::string bytes = propertyBytes(*reply);
        // For "xterm\0XTerm\0" the first zero byte is at 5, the rest from 6 on is "XTerm\0", and
        // cutting at its terminator leaves "XTerm". Without any zero byte there is no class part,
        // and the name stays empty.
        const std::size_t end = bytes.find('\0');
        if (end == std::string::npos)
            continue;
        std::string className = bytes.substr(end + 1);
        if (const std::size_t terminator = className.find('\0'); terminator != std::string::npos)
            className.resize(terminator);
        result[i] = latin1ToUtf8(className);
    }
    return result;
}

std::vector<XWindowHints> XWindowInspector::hints(const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> types, states;
    for (const xcb_window_t window : windows) {
        types.push_back(askProperty(connection_, window, connection_.atom("_NET_WM_WINDOW_TYPE"),
                                    XCB_ATOM_ATOM));
        states.push_back(
            askProperty(connection_, window, connection_.atom("_NET_WM_STATE"), XCB_ATOM_ATOM));
    }
    // The check against None keeps a zero entry in a window's list from matching a name whose atom
    // is zero as well.
    const auto is = [this](std::uint32_t atom, const char* name) {
        return atom != XCB_ATOM_NONE && atom == connection_.atom(name);
    };
    std::vector<XWindowHints> result(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        XWindowHints& hint = result[i];
        if (const auto type = takeProperty(connection_, types[i])) {
            // The first type the layer knows decides, as the list is in order of preference.
            for (const std::uint32_t atom : propertyLongs(*type)) {
                // Types not named here are skipped by the `continue` at the end of the chain, and
                // the first known one ends the loop. A list of an unknown type followed by DOCK
                // gives the dock layer.
                if (is(atom, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
                    hint.layer = X11WindowLayer::desktop;
                } else if (is(atom, "_NET_WM_WINDOW_TYPE_DOCK")) {
                    hint.layer = X11WindowLayer::dock;
                } else if (is(atom, "_NET_WM_WINDOW_TYPE_NOTIFICATION")) {
                    hint.layer = X11WindowLayer::notification;
                } else if (is(atom, "_NET_WM_WINDOW_TYPE_TOOLTIP") ||
                           is(atom, "_NET_WM_WINDOW_TYPE_POPUP_MENU") ||
                           is(atom, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") ||
                           is(atom, "_NET_WM_WINDOW_TYPE_COMBO") ||
                           is(atom, "_NET_WM_WINDOW_TYPE_DND")) {
                    hint.layer = X11WindowLayer::popUp;
                } else {
                    continue;
                }
                break;
            }
        }
        // Must come after the type: ABOVE and BELOW set a layer only while it is still 0, so a
        // layer found from the window type stands. HIDDEN is noted whatever the layer is.
        if (const auto state = takeProperty(connection_, states[i])) {
            for (const std::uint32_t atom : propertyLongs(*state)) {
                if (is(atom, "_NET_WM_STATE_HIDDEN"))
                    hint.isHidden = true;
                else if (hint.layer == 0 && is(atom, "_NET_WM_STATE_ABOVE"))
                    hint.layer = X11WindowLayer::above;
                else if (hint.layer == 0 && is(atom, "_NET_WM_STATE_BELOW"))
                    hint.layer = X11WindowLayer::below;
            }
        }
    }
    return result;
}

std::vector<bool> XWindowInspector::viewable(const std::vector<xcb_window_t>& windows) {
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (const xcb_window_t window : windows)
        cookies.push_back(xcb_get_window_attributes(c, window));
    std::vector<bool> result(windows.size(), false);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto reply = waitForReply(connection_, xcb_get_window_attributes_reply, cookies[i]);
        // A window that is gone has no reply and counts as not viewable. So does one that is
        // mapped inside an unmapped parent, for which the server has a separate state.
        result[i] = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    return result;
}

} // namespace wexi

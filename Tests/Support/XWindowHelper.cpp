// Plays "another application" for the X11 tests: a process of its own (so its windows have an
// owner other than the test) that makes and changes windows on the commands it reads, one a
// line, and answers each with one line: "ok" and a value, or "error".
//
//   create X Y W H RRGGBB OVERRIDE(0|1) MAP(0|1) CLASS TITLE...   -> ok WINDOW
//   latin1title WINDOW TEXT...      WM_NAME only, as Latin-1 STRING (TEXT given in UTF-8)
//   netpid WINDOW PID               a _NET_WM_PID that may lie
//   type WINDOW NAME                _NET_WM_WINDOW_TYPE_NAME
//   state WINDOW NAME               _NET_WM_STATE_NAME, before mapping
//   fill WINDOW RRGGBB              repaint with a colour
//   map WINDOW | unmap WINDOW | raise WINDOW | destroy WINDOW
//   move WINDOW X Y
//   viewable WINDOW                 waits until a window manager has shown it
//   pid                             -> ok PID
//   modes WxH...                    offers these modes to the screen's first output, as a
//                                   desktop's monitor offers its resolutions, so that
//                                   `xrandr --output OUTPUT --mode WxH` can pick one (Xvfb has
//                                   only the mode it started with); they last as long as the
//                                   helper's connection                     -> ok OUTPUT
// Every command is done by the server before its answer is written.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace {

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;

void sync() {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

std::uint32_t colour(const std::string& hex) {
    return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
}

std::string rest(std::istringstream& in) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text.front() == ' ')
        text.erase(0, 1);
    return text;
}

std::string utf8ToLatin1(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0xC0 && i + 1 < text.size()) {
            out.push_back(static_cast<char>(((byte & 0x1F) << 6) |
                                            (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

void setProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, int format,
                 std::uint32_t count, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type,
                        static_cast<std::uint8_t>(format), count, data);
}

// A mode is the server's for as long as the connection that made it lasts.
std::string addModes(std::istringstream& in) {
    auto* resources = xcb_randr_get_screen_resources_reply(
        c, xcb_randr_get_screen_resources(c, screen->root), nullptr);
    if (!resources || xcb_randr_get_screen_resources_outputs_length(resources) == 0) {
        std::free(resources);
        return "error no output";
    }
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources)[0];
    std::free(resources);
    std::string size;
    while (in >> size) {
        const auto cross = size.find('x');
        if (cross == std::string::npos)
            return "error bad size " + size;
        const auto width = static_cast<std::uint16_t>(std::stoi(size.substr(0, cross)));
        const auto height = static_cast<std::uint16_t>(std::stoi(size.substr(cross + 1)));
        xcb_randr_mode_info_t mode{};
        mode.width = width;
        mode.height = height;
        mode.dot_clock = 60u * width * height;
        mode.hsync_start = mode.hsync_end = mode.htotal = width;
        mode.vsync_start = mode.vsync_end = mode.vtotal = height;
        mode.name_len = static_cast<std::uint16_t>(size.size());
        auto* made = xcb_randr_create_mode_reply(
            c, xcb_randr_create_mode(c, screen->root, mode, mode.name_len, size.c_str()), nullptr);
        if (!made)
            return "error mode " + size + " refused";
        xcb_randr_add_output_mode(c, output, made->mode);
        std::free(made);
    }
    auto* info =
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, 0), nullptr);
    if (!info)
        return "error no output";
    const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                           static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info)));
    std::free(info);
    return "ok " + name;
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "pid")
        return "ok " + std::to_string(getpid());
    if (command == "modes")
        return addModes(in);
    if (command == "create") {
        int x, y, w, h, overrideRedirect, map;
        std::string rgb, className;
        in >> x >> y >> w >> h >> rgb >> overrideRedirect >> map >> className;
        const std::string title = rest(in);
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {colour(rgb), static_cast<std::uint32_t>(overrideRedirect)};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        const std::string wmClass =
            "helper-instance" + std::string(1, '\0') + className + std::string(1, '\0');
        setProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                    static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
        setProperty(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                    static_cast<std::uint32_t>(title.size()), title.data());
        // Ask the manager to keep our position, as a test expects its window where it put it.
        const std::uint32_t hints[18] = {1u | 4u, 0, 0, 0, 0};
        setProperty(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        if (map)
            xcb_map_window(c, window);
        sync();
        return "ok " + std::to_string(window);
    }
    xcb_window_t window = 0;
    in >> window;
    if (command == "latin1title") {
        const std::string text = utf8ToLatin1(rest(in));
        xcb_delete_property(c, window, atom("_NET_WM_NAME"));
        setProperty(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                    static_cast<std::uint32_t>(text.size()), text.data());
    } else if (command == "netpid") {
        std::uint32_t pid = 0;
        in >> pid;
        setProperty(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    } else if (command == "type" || command == "state") {
        std::string name;
        in >> name;
        const xcb_atom_t value =
            atom(command == "type" ? "_NET_WM_WINDOW_TYPE_" + name : "_NET_WM_STATE_" + name);
        setProperty(window, atom(command == "type" ? "_NET_WM_WINDOW_TYPE" : "_NET_WM_STATE"),
                    XCB_ATOM_ATOM, 32, 1, &value);
    } else if (command == "fill") {
        std::string rgb;
        in >> rgb;
        const std::uint32_t value = colour(rgb);
        xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &value);
        xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    } else if (command == "map") {
        xcb_map_window(c, window);
    } else if (command == "unmap") {
        xcb_unmap_window(c, window);
    } else if (command == "raise") {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    } else if (command == "destroy") {
        xcb_destroy_window(c, window);
    } else if (command == "move") {
        std::int32_t position[2];
        in >> position[0] >> position[1];
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    } else if (command == "viewable") {
        for (int i = 0; i < 500; ++i) {
            auto* reply =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
            const bool shown = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(reply);
            if (shown)
                return "ok";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "error not shown";
    } else {
        return "error unknown command";
    }
    sync();
    return xcb_connection_has_error(c) ? "error connection" : "ok";
}

} // namespace

int main() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::cout << "error cannot connect" << std::endl;
        return 1;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            std::cout << run(line) << std::endl;
        } catch (const std::exception& error) {
            std::cout << "error " << error.what() << std::endl;
        }
    }
    xcb_disconnect(c);
    return 0;
}

/*
 * Joins prefix and message into one cleaned line and sends it to syslog at notice level.
 */
#include "Platform/Base/Log.hpp"

#include <syslog.h>

namespace wexi {

std::string logLineText(std::string_view prefix, std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size());
    line.append(prefix).append(message);
    for (char& c : line) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, could compare as negative and be
        // blanked.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            c = ' ';
    }
    return line;
}

void logLine(std::string_view prefix, std::string_view message) {
    // Passing the text through "%s" keeps percent signs in a message from being read as format
    // directives.
    syslog(LOG_NOTICE, "%s", logLineText(prefix, message).c_str());
}

} // namespace wexi

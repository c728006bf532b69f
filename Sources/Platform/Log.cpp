/*
 * Joins prefix and message and passes them to syslog through "%s", so percent signs stay literal.
 */
#include "Platform/Log.hpp"

#include <string>
#include <syslog.h>

namespace wexi {

void logLine(std::string_view prefix, std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size());
    line.append(prefix).append(message);
    syslog(LOG_NOTICE, "%s", line.c_str());
}

} // namespace wexi

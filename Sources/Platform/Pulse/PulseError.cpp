/*
 * Builds the whole exception text in the constructor, prefix first, and adds the library's own
 * wording in brackets when the code is not 0.
 */
#include "Platform/Pulse/PulseError.hpp"

#include <pulse/error.h>

namespace wexi {

namespace {

std::string describe(const std::string& what, int code) {
    std::string text = "PulseAudio: " + what;
    if (code != 0) {
        text += " (";
        text += pa_strerror(code);
        text += ")";
    }
    return text;
}

} // namespace

PulseError::PulseError(Kind kind, const std::string& what, int code)
    : std::runtime_error(describe(what, code)), kind_(kind), code_(code) {}

} // namespace wexi

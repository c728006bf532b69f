#pragma once

#include <exception>
#include <string>

namespace wexi {

// The text of a caught error for a log line or a diagnostic: what() of a standard exception,
// "unknown error" for anything else.
std::string describeException(std::exception_ptr error);

} // namespace wexi

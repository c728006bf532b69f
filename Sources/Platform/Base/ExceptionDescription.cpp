/*
 * Turns a stored exception into text by rethrowing it and catching it by type; the pointer must
 * not be null.
 */
#include "Platform/Base/ExceptionDescription.hpp"

namespace wexi {

std::string describeException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace wexi

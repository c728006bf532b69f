#pragma once

#include <stdexcept>
#include <string>

namespace wexi {

// The failures of the X11 layer. xcb hands back a broken connection and a refused request as
// values; this layer turns those that end an operation into this error and never ends the
// process.
class X11Error : public std::runtime_error {
public:
    enum class Kind {
        // The display could not be opened: no server, a bad name, or access refused.
        connectionFailed,
        // The server went away (or broke the connection) during the operation.
        connectionLost,
        // The server kept the connection but did not answer in time (it hangs, or its process
        // is stopped); the connection is given up.
        timedOut,
        // The server lacks an extension (or a version of it) that the operation needs.
        extensionMissing,
        // The display asked for is not among the server's monitors.
        displayNotFound,
        // A capture rectangle or output size that does not fit the display.
        invalidGeometry,
        // The operation was called in a state that does not allow it (a second start).
        invalidState,
        // The server refused a request the operation cannot do without, or a local resource
        // (shared memory) could not be had.
        requestFailed,
    };

    X11Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace wexi

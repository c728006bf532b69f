#pragma once

#include <stdexcept>
#include <string>

namespace wexi {

// A failure of the sound server as the recorder sees it: no server to reach, a server that did
// not answer in time, a request it refused, a source it does not have, or a stream it ended.
class PulseError : public std::runtime_error {
public:
    enum class Kind { unreachable, timedOut, refused, noSuchSource, streamEnded };

    // `code` is the server's error number (0 when there is none); its text is added to `what`.
    PulseError(Kind kind, const std::string& what, int code = 0);

    Kind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }

private:
    Kind kind_;
    int code_;
};

} // namespace wexi

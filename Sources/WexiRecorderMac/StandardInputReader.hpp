#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

// Splits a file descriptor's bytes into lines. The line feed is not part of a line; a last line
// without one is still a line. A line longer than the limit is never held whole: its bytes are
// dropped as they arrive and it comes back marked too long, so one endless line cannot exhaust
// memory.
//
// A reader may also be given a descriptor that becomes readable when the input is to end early
// (the process was asked to end): the input then ends at the next read, as when it is closed.
// The room a long line took is given back once the line is handed out, so that one large command
// does not leave the process that much larger.
class StandardInputReader {
public:
    struct Line {
        std::string text;
        bool tooLong = false;
    };

    // `endRequest`: -1 for none; it is waited on, never read.
    StandardInputReader(int input, std::size_t maximumLineBytes, int endRequest = -1);

    // The next line; no value at the end of input (a read error counts as the end).
    std::optional<Line> next();

private:
    bool fill();
    // After a long line, lets go of the room it took in the buffer.
    void releaseSpareRoom();

    // Waits until the input can be read; false when the end was requested first.
    bool waitForInput() const;

    const int input_;
    const int endRequest_;
    const std::size_t maximumLineBytes_;
    std::vector<char> chunk_;
    std::string pending_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;
    bool discarding_ = false;
    bool ended_ = false;
};

} // namespace wexi

// Feeds arbitrary bytes, as one input line, to the envelope and command readers. Refusing the
// line is fine; anything else must hold: no crash, leak or undefined behaviour, no exception
// other than the two decoding errors, and whatever reads must write one line that reads back as
// an equal value.

#include "RecorderProtocol/DecodingError.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "RecorderProtocol/RecorderMessage.hpp"
#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <class Message>
void checkRoundTrip(const Message& message) {
    const std::string line = wexi::encodeJSONLine(message.encode());
    require(!line.empty() && line.find('\n') == line.size() - 1);
    require(Message::decodeLine(std::string_view(line).substr(0, line.size() - 1)) == message);
}

template <class Message>
void decodeAndCheck(std::string_view line) {
    try {
        checkRoundTrip(Message::decodeLine(line));
    } catch (const wexi::DecodingError&) {
    } catch (const wexi::RecorderProtocolDecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    decodeAndCheck<wexi::RecorderMessage>(line);
    decodeAndCheck<wexi::RecorderCommand>(line);
    return 0;
}

/*
 * Passes unsilenced buffers straight to a shared writer, which the constructor requires so that
 * append can use it without a null check.
 */
#include "RecorderMacCore/Microphone/LiveMicrophoneSink.hpp"

#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <stdexcept>

namespace wexi {

LiveMicrophoneSink::LiveMicrophoneSink(std::shared_ptr<MP4Writer> writer)
    : writer_(std::move(writer)) {
    // Tests the member because the parameter is empty after the move.
    if (!writer_)
        throw std::invalid_argument("a live microphone sink needs a writer");
}

void LiveMicrophoneSink::append(const AudioSampleBuffer& buffer, bool silenced) {
    if (silenced)
        return;
    (void)writer_->appendAudio(buffer);
}

} // namespace wexi

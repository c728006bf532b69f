#pragma once

#include "Platform/Base/MediaTime.hpp"

namespace wexi {

// The answer of every append: written (with its time after pause retiming), refused for now
// because the encoder is busy (the caller drops the sample), or not written at all.
class MP4WriterAppendOutcome {
public:
    enum class Kind { appended, backpressure, failure };

    static MP4WriterAppendOutcome appended(MediaTime effectivePresentationTime) {
        return MP4WriterAppendOutcome(Kind::appended, effectivePresentationTime);
    }
    static MP4WriterAppendOutcome backpressure() {
        return MP4WriterAppendOutcome(Kind::backpressure, {});
    }
    static MP4WriterAppendOutcome failure() { return MP4WriterAppendOutcome(Kind::failure, {}); }

    Kind kind() const { return kind_; }
    // Valid only for appended.
    MediaTime effectivePresentationTime() const { return time_; }

    friend bool operator==(const MP4WriterAppendOutcome& a, const MP4WriterAppendOutcome& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::appended || a.time_ == b.time_);
    }

private:
    MP4WriterAppendOutcome(Kind kind, MediaTime time) : kind_(kind), time_(time) {}
    Kind kind_;
    MediaTime time_;
};

} // namespace wexi

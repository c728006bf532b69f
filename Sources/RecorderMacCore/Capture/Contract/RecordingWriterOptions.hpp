#pragma once

#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <exception>
#include <functional>
#include <utility>

namespace wexi {

// The raw video's tuning with its failures also handed to the recording's reporter (which ends
// the recording on a full disk), after whatever handler the tuning had.
inline MP4WriterOptions
reportingWriteFailures(MP4WriterOptions options,
                       std::function<void(const std::exception_ptr&)> writeFailed) {
    options.failed = [writeFailed = std::move(writeFailed),
                      tuned = std::move(options.failed)](const MP4WriterError& failure) {
        if (tuned) {
            tuned(failure);
        }
        writeFailed(std::make_exception_ptr(failure));
    };
    return options;
}

} // namespace wexi

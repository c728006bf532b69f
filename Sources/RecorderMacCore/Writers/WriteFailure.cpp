/*
 * Recognises a full volume by rethrowing the stored exception and matching its type, and wraps
 * that test in a callback that posts a report to a queue.
 */
#include "RecorderMacCore/Writers/WriteFailure.hpp"

#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Media/FFmpegHandles.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <cerrno>
#include <system_error>

namespace wexi {

bool isLackOfSpace(const std::exception_ptr& failure) noexcept {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const MP4WriterError& error) {
        return error.lackOfSpace();
    } catch (const FFmpegError& error) {
        return error.code() == AVERROR(ENOSPC) || error.code() == AVERROR(EDQUOT);
    } catch (const std::system_error& error) {
        const int value = error.code().value();
        // The number is an errno only in these two categories; another category may give the same
        // value a different meaning.
        const bool errnoCategory = error.code().category() == std::generic_category() ||
                                   error.code().category() == std::system_category();
        return errnoCategory && (value == ENOSPC || value == EDQUOT);
    } catch (...) {
        return false;
    }
}

std::function<void(const std::exception_ptr&)>
lackOfSpaceReporter(std::shared_ptr<SerialQueue> queue, std::function<void()> report) {
    // The handler shares ownership of the queue, so the queue lives as long as the handler. It
    // keeps no memory of earlier calls: each lack of space posts the report again.
    return
        [queue = std::move(queue), report = std::move(report)](const std::exception_ptr& failure) {
            if (isLackOfSpace(failure)) {
                queue->async(report);
            }
        };
}

} // namespace wexi

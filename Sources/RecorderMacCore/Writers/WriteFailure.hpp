#pragma once

#include <exception>
#include <functional>
#include <memory>

namespace wexi {

// Whether a writer's failure was a write that the volume refused for lack of room (the volume, or
// the user's share of it, is full), as opposed to a fault of the media or the program. What a
// writer wrote before such a failure is whole and stays.
bool isLackOfSpace(const std::exception_ptr& failure) noexcept;

class SerialQueue;

// A writer's failure handler that runs `report` on the queue when the failure is a lack of
// space, and ignores every other failure (the writer reports those when it is finished). It may
// be called on any thread, a writer's lock held: it only posts.
std::function<void(const std::exception_ptr&)>
lackOfSpaceReporter(std::shared_ptr<SerialQueue> queue, std::function<void()> report);

} // namespace wexi

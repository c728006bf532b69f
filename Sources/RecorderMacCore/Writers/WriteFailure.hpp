#pragma once

#include <exception>

namespace wexi {

// Whether a writer's failure was a write that the volume refused for lack of room (the volume, or
// the user's share of it, is full), as opposed to a fault of the media or the program. What a
// writer wrote before such a failure is whole and stays.
bool isLackOfSpace(const std::exception_ptr& failure) noexcept;

} // namespace wexi

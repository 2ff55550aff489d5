#pragma once
// A system with no random bytes to give: `body` runs in a child process whose getrandom answers
// EIO, and its answer comes back as the child's exit code. 3 is taken: the filter couldn't be
// set. Ends the child after `seconds`; none when it was still running then.

#include <functional>
#include <optional>

namespace quorvella_test {

std::optional<int> without_random_bytes(const std::function<int()>& body, double seconds = 5);

}  // namespace quorvella_test

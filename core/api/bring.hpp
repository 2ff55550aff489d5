#pragma once
// Bringing this computer's films into the account: the question asked once per account, its
// answer, one film at a time, the film the window shows and another try after a failure. Every
// change tells the page and wakes the bring-in driver with a "bring_in" event; a failure sends
// nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/core.hpp"
#include "core/bring/ask.hpp"

namespace quorvella_core::api {

// How many films could come in now, and whether to ask.
Answer<bring::Ask> bring_ask(const Core& core);
// Queues the film; false when it may not or need not come in. Both events go either way.
Answer<bool> bring_one(const Core& core, std::string_view project_id);
// Stores the answer and, for yes, queues every film here; answers how many were queued.
Answer<std::int64_t> bring_answer(const Core& core, bool yes);
// The window now shows that film (none: no film). Waits up to `limit` for a fork of it to end and
// answers the id it lives under; with no film the sync engine is woken too.
Answer<std::optional<std::string>> bring_opened(const Core& core, const std::optional<std::string>& project_id,
                                                std::chrono::milliseconds limit = std::chrono::seconds(120));
// Gives a failed bring-in a fresh start.
Answer<void> bring_retry(const Core& core, std::string_view project_id);

}  // namespace quorvella_core::api

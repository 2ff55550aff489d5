#pragma once
// The chat that started a run, for the notes its end leaves the model.

#include <optional>
#include <string>
#include <string_view>

#include "core/db/conn.hpp"

namespace quorvella_core::assistant::runtime {

// The run's chat (its conversation id); none for a run no chat started.
Result<std::optional<std::string>> run_chat(const db::Conn& c, std::string_view run_id);

}  // namespace quorvella_core::assistant::runtime

/*
 * Reads a command's arguments out of its payload and runs pool work for handlers that are tasks.
 * The reads share one failure text: find() stops looking once it is set, refuse() writes it only
 * while it is empty, and refusal() turns it into the reply. So a handler does its reads first,
 * then checks once before it uses the values.
 */
#include "app/commands/command.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "core/sync/origin.hpp"

namespace quorvella_app::commands {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

Args::Args(std::string_view command, Payload payload) : command_(command), payload_(std::move(payload)) {}

const json::value* Args::find(std::string_view key) {
  if (!failure_.empty()) return nullptr;
  if (std::holds_alternative<api::RawRequest>(payload_)) {
    refuse(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
    return nullptr;
  }
  const json::value& v = std::get<json::value>(payload_);
  // A JSON payload that isn't an object counts as having no keys: need() then reports the key as
  // missing and maybe() gives none.
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

void Args::missing(std::string_view key) {
  refuse(key, fmt::format("command {} missing required key {}", command_, key));
}

void Args::refuse(std::string_view key, std::string_view reason) {
  if (!failure_.empty()) return;
  // A `list_files` call without its project gives: invalid args `projectId` for command
  // `list_files`: command list_files missing required key projectId.
  failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

JsonAnswer Args::refusal() const { return outcome::failure(api::Sentence{failure_}); }

api::Answer<api::RawRequest> Args::raw() {
  auto* bytes = std::get_if<api::RawRequest>(&payload_);
  // A JSON payload fails here without touching failure_, so the caller must check the returned
  // answer, not the Args.
  if (bytes == nullptr) return outcome::failure(api::Sentence{"expected file bytes"});
  return std::move(*bytes);
}

asio::awaitable<JsonAnswer> blocking(Ctx& ctx, std::function<JsonAnswer(const api::Core&)> body) {
  // The call's own copy of the core lives in this frame until the body is done. The job holds references only.
  std::shared_ptr<const api::Core> core = ctx.core;
  // The dispatcher fills ctx.core only for rows with Shared::core; a task on any other row ends
  // here.
  if (!core) {
    spdlog::error("a command's work stopped: {} runs on the core but fetched none", ctx.command);
    co_return outcome::failure(api::Sentence{std::string(went_wrong)});
  }
  auto job = [&]() -> JsonAnswer {
    return quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] { return body(*core); });
  };
  auto task = quorvella_core::runtime::spawn_blocking(ctx.runtime.blocking(), job);
  try {
    co_return co_await std::move(task);
  } catch (...) {
    spdlog::error("a command's work stopped: {}", *quorvella_core::Error::from_exception().text());
  }
  co_return outcome::failure(api::Sentence{std::string(went_wrong)});
}

}  // namespace quorvella_app::commands

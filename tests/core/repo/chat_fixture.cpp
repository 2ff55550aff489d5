/*
 * Makes the film first and then its chat, since new_chat reads f.id. The makers say and new_chat
 * throw when the call under them fails, so the test stops there and doesn't go on with an empty
 * id.
 */
#include "tests/core/repo/chat_fixture.hpp"

#include <stdexcept>

#include "core/repo/chats.hpp"

namespace quorvella_test {

namespace chats = quorvella_core::repo::chats;

ChatRecords::ChatRecords() : f(film()), chat(new_chat()) {}

boost::json::value ChatRecords::said(const std::string& text) { return boost::json::object{{"text", text}}; }

std::string ChatRecords::say(const std::string& role, const std::string& text, const std::string& in) {
  auto id = chats::add_message(db(), in.empty() ? chat : in, role, said(text));
  if (!id) throw std::runtime_error(id.error().to_string());
  return id.value();
}

std::string ChatRecords::new_chat(const std::string& kind) {
  auto c = chats::create_chat(db(), f.id, kind);
  if (!c) throw std::runtime_error(c.error().to_string());
  return c.value().id;
}

}  // namespace quorvella_test

#pragma once
// A film with one chat of the person using this computer, and small makers of message contents.

#include <string>

#include <boost/json/value.hpp>

#include "tests/core/repo/fixture.hpp"

namespace quorvella_test {

class ChatRecords : public Records {
 protected:
  ChatRecords();

  // {"text": text}
  static boost::json::value said(const std::string& text);
  // Adds a message of `role` saying `text` to the chat (the fixture's own by default).
  std::string say(const std::string& role, const std::string& text, const std::string& chat = "");
  // A new chat of the fixture's film.
  std::string new_chat(const std::string& kind = "chat");

  Film f;
  std::string chat;
};

}  // namespace quorvella_test

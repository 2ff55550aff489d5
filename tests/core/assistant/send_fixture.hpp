#pragma once
// Turns sent through the runtime to the scripted fake host, on a film with real pictures,
// documents and a short MP4: what the host was asked, what the chat and the journal kept.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/core/assistant/runtime_fixture.hpp"

namespace quorvella_test {

// A send's refusal as the page shows it; empty for success.
std::string answered(const quorvella_core::Result<void>& r);

class Sends : public RuntimeTest {
 public:
  Sends();

  // The fake host answering "open" and "anchor", then the rules in `extra`; the runtime's
  // configuration as `tweak` leaves it (requests bounded by 2 s).
  art::AssistantRuntime& ready(const std::string& extra = "", const std::function<void(art::Config&)>& tweak = {});
  static std::string anchors(const std::string& file = "s1", const std::string& anchor = "\"a1\"");

  quorvella_core::Result<void> send(const art::UserTurn& turn, const std::string& id = "");
  quorvella_core::Result<void> send_inner(const art::UserTurn& turn, std::optional<std::vector<std::string>> effects,
                                          bool new_message, const std::string& id = "");
  quorvella_core::Result<void> retry(const std::string& id = "");
  static art::UserTurn says(const std::string& text);

  // The turn context and the PDF list of the last "execute" the host read.
  boost::json::object context() const;
  boost::json::array pdfs() const;
  // The attachments of the chat's last operator message.
  boost::json::array attachments(const std::string& id = "") const;
  std::string last_turn_id(const std::string& id = "") const;

  // A picture of the film whose file is a real PNG of its own grey level.
  std::string picture(const std::string& run = "", int grey = 0);
  std::string upload(int grey = 0);
  // A document added as the page adds it; `in_project` false makes a chat attachment.
  std::string document(const std::string& name, const std::string& bytes, bool in_project = false);
  // A playable video of S01 (5 s at 24 fps) with a poster; its run is the assistant's.
  std::string clip();
  // A pending note of the chat.
  void queue(const std::string& key, const std::string& text, const std::string& id = "");
  std::string pending(const std::string& id = "") const;

  std::string run_id;  // the run of the pictures made by `picture`

 private:
  int next_ = 0;
};

}  // namespace quorvella_test

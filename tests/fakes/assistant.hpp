#pragma once
// An assistant runtime of the test's own: it records what it was asked to stop, the notes it was
// given and which Brief drafts it was asked to plan; a test says which films are drafting. It
// streams no turn and holds no session: sends, retries and model choices are refused.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/runtime/assistant.hpp"

namespace quorvella_test {

class RecordingAssistant : public quorvella_core::assistant::runtime::Assistant {
 public:
  void stop_project(std::string_view project_id) override {
    std::lock_guard lock(mutex_);
    stopped_.emplace_back(project_id);
  }
  bool schedule_brief(std::string_view project_id) override {
    std::lock_guard lock(mutex_);
    planned_.emplace_back(project_id);
    return drafts_;
  }
  // From now on, plans make no draft (as with no assistant runtime).
  void stop_drafting() {
    std::lock_guard lock(mutex_);
    drafts_ = false;
  }
  bool brief_drafting(std::string_view project_id) const override {
    std::lock_guard lock(mutex_);
    return std::find(drafting_.begin(), drafting_.end(), project_id) != drafting_.end();
  }
  // The films whose drafts were planned, in order.
  std::vector<std::string> planned() const {
    std::lock_guard lock(mutex_);
    return planned_;
  }
  void set_drafting(std::string_view project_id, bool on) {
    std::lock_guard lock(mutex_);
    std::erase(drafting_, std::string(project_id));
    if (on) drafting_.emplace_back(project_id);
  }
  void shutdown_all() override {
    std::lock_guard lock(mutex_);
    ++shutdowns_;
  }
  int shutdowns() const {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }
  // The films in the order they were stopped.
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  void add_note(std::string_view chat_id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::string(chat_id) + " " + std::string(text));
  }
  void set_api_key(std::string_view provider, std::optional<quorvella_base::Secret> key) override {
    std::lock_guard lock(mutex_);
    if (key) {
      keys_[std::string(provider)] = std::string(key->reveal());
    } else {
      keys_.erase(std::string(provider));
    }
  }
  // The provider's key as last given; none when removed or never given.
  std::optional<std::string> api_key(std::string_view provider) const {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(std::string(provider));
    return it == keys_.end() ? std::nullopt : std::optional(it->second);
  }
  bool is_streaming(std::string_view) const override { return false; }
  std::vector<std::string> streaming_chats() const override { return {}; }
  void name_chat(std::string_view chat_id) override {
    std::lock_guard lock(mutex_);
    named_.emplace_back(chat_id);
  }
  bool has_api_key(std::string_view provider) const override { return api_key(provider).has_value(); }
  bool keychain_refused(std::string_view) const override { return false; }
  boost::asio::awaitable<quorvella_core::Result<void>> send(std::string, quorvella_core::assistant::runtime::UserTurn) override {
    co_return unheld();
  }
  boost::asio::awaitable<quorvella_core::Result<void>> retry(std::string) override { co_return unheld(); }
  boost::asio::awaitable<quorvella_core::Result<void>> interrupt(std::string) override {
    co_return quorvella_core::Error::rejected("no assistant running");
  }
  boost::asio::awaitable<quorvella_core::Result<boost::json::object>> model_options(std::optional<std::string>) override {
    co_return unheld();
  }
  boost::asio::awaitable<quorvella_core::Result<void>> select_model(std::optional<std::string>, std::string,
                                                                    std::string) override {
    co_return unheld();
  }
  // The chats whose title jobs were started, in order.
  std::vector<std::string> named() const {
    std::lock_guard lock(mutex_);
    return named_;
  }
  // Each note as its chat, a space and its text, in the order queued.
  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  static quorvella_core::Error unheld() { return quorvella_core::Error::invalid_state("no assistant host in this test"); }
  mutable std::mutex mutex_;
  std::vector<std::string> stopped_;
  std::vector<std::string> notes_;
  std::vector<std::string> planned_;
  std::vector<std::string> named_;
  std::vector<std::string> drafting_;
  std::map<std::string, std::string> keys_;
  bool drafts_ = true;
  int shutdowns_ = 0;
};

}  // namespace quorvella_test

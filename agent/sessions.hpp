#pragma once
// A chat's conversation as the host keeps it: a file of JSON lines under the sessions root, one
// entry a line ({"id","parent","message"} or {"id","parent","summary"}), appended as the turn
// goes, each line with one write. The anchor is the last entry's id. A line torn by a kill is
// the last one: it is ignored and cut off when the file is opened again.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/provider.hpp"

namespace quorvella_agent {

class SessionFile {
 public:
  // A new, empty session in a folder of the chat's under `root` (folders 0700, files 0600).
  static Outcome<SessionFile> create(const std::filesystem::path& root, std::string_view chat);
  // The session in `file`; it fails when the file can't be read or a line before the last is
  // not an entry.
  static Outcome<SessionFile> resume(const std::filesystem::path& file);
  // A new session under `root` holding `from`'s entries up to `anchor` (all of them without
  // one); it fails when `from` can't be resumed or doesn't hold the anchor.
  static Outcome<SessionFile> fork(const std::filesystem::path& root, std::string_view chat,
                                   const std::filesystem::path& from, const std::optional<std::string>& anchor);

  // Drops the entries after `anchor` (every entry without one); fails when it isn't there.
  Outcome<void> truncate_to(const std::optional<std::string>& anchor);

  const std::filesystem::path& path() const { return path_; }
  std::optional<std::string> anchor() const;
  // What the model reads: the messages since the latest summary, the summary first.
  boost::json::array messages() const;
  // The ids of the documents the conversation has already carried.
  std::set<std::string> document_ids() const;
  // Rough size of `messages()` in tokens.
  std::int64_t estimated_tokens() const;

  // Each returns the new entry's id.
  Outcome<std::string> append_message(boost::json::object message);
  Outcome<std::string> append_summary(std::string text);

 private:
  SessionFile(std::filesystem::path path, std::vector<boost::json::object> entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}
  Outcome<std::string> append(boost::json::object entry);

  std::filesystem::path path_;
  std::vector<boost::json::object> entries_;
};

// A fresh random id in hexadecimal.
std::string new_id();

}  // namespace quorvella_agent

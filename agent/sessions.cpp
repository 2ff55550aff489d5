/*
 * Keeps a conversation twice, as a vector of entries in memory and as a file with one JSON object
 * a line. Opening a session reads the whole file into the vector, and the queries work from the
 * vector alone. Adding an entry appends one line to the file and then extends the vector; cutting
 * entries off writes the whole file anew and renames it into place. Every entry has a string "id",
 * checked on reading and set on appending, and the other methods rely on it without testing again.
 */
#include "agent/sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/uuid.hpp"

namespace quorvella_agent {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Reads errno, so it must run before any other call that could change it.
Failure io_failure(std::string_view what, const fs::path& path) {
  return Failure{fmt::format("couldn't {} {}: {}", what, path.string(), std::strerror(errno))};
}

// The chat's folder name: its id where that is safe as a name, else its safe letters.
std::string folder_name(std::string_view chat) {
  // Slashes and dots become underscores, so the name can't lead out of the root: "../a" gives
  // "___a". Two chats can share a folder this way, as "a/b" and "a_b" do; their sessions stay
  // apart because each file has a random name.
  std::string out;
  for (char c : chat.substr(0, 64)) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += safe ? c : '_';
  }
  return out.empty() ? "chat" : out;
}

Outcome<fs::path> make_folder(const fs::path& root, std::string_view chat) {
  fs::path folder = root / folder_name(chat);
  // The root comes first because mkdir makes one level only; the root's own parent must exist
  // already. A folder that is already there keeps the mode it has.
  for (const fs::path& p : {root, folder}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return io_failure("make the folder", p);
  }
  return folder;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that arrives before anything is written is no failure, so the same bytes are tried
    // again. A short write goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `entries` as the whole of `path`, through a file beside it renamed over it.
Outcome<void> write_file(const fs::path& path, const std::vector<json::object>& entries) {
  std::string text;
  for (const auto& e : entries) text += json::serialize(e) + "\n";
  fs::path temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_failure("write", temporary);
  // The bytes are flushed before the rename, so that the name isn't moved to a file whose content
  // hasn't reached the disk. Until the rename, `path` still holds the old entries.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Built before the unlink, which could change errno.
    Failure f = io_failure("write", path);
    ::unlink(temporary.c_str());
    return f;
  }
  return quorvella_base::outcome::success();
}

Outcome<std::vector<json::object>> read_entries(const fs::path& path, bool& torn) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{fmt::format("The session file {} can't be read", path.filename().string())};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failure{fmt::format("The session file {} can't be read", path.filename().string())};
  std::vector<json::object> entries;
  torn = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // True when nothing but spaces and line ends follows. Only such a line may be unreadable,
    // since a write cut short leaves its fragment at the end; the same fault further up means the
    // file is damaged.
    const bool last = end == std::string::npos || text.find_first_not_of(" \r\n", end) == std::string::npos;
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    // The id must be a string here because anchor() and truncate_to() call as_string() on it,
    // which throws for another type.
    if (ec || !v.is_object() || !v.as_object().contains("id") || !v.as_object().at("id").is_string()) {
      if (last) {
        torn = true;
        break;
      }
      return Failure{fmt::format("The session file {} is damaged", path.filename().string())};
    }
    entries.push_back(std::move(v.as_object()));
  }
  return entries;
}

}  // namespace

std::string new_id() {
  const auto u = quorvella_base::uuid_v4();
  // Eight bytes give sixteen hexadecimal digits. The same ids name session files and entries.
  return quorvella_base::to_hex(std::span(u).first(8));
}

Outcome<SessionFile> SessionFile::create(const fs::path& root, std::string_view chat) {
  auto folder = make_folder(root, chat);
  if (!folder) return folder.error();
  fs::path path = folder.value() / (new_id() + ".jsonl");
  // O_EXCL makes a name that is already taken a failure instead of a second session in the same
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_failure("make the session file", path);
  ::close(fd);
  return SessionFile(std::move(path), {});
}

Outcome<SessionFile> SessionFile::resume(const fs::path& file) {
  bool torn = false;
  auto entries = read_entries(file, torn);
  if (!entries) return entries.error();
  SessionFile s(file, std::move(entries).value());
  // The next entry must begin a line of its own.
  if (torn) {
    // Writes back the whole entries only, which drops the fragment; an append would otherwise
    // continue the torn line and spoil the new entry too.
    auto written = write_file(file, s.entries_);
    if (!written) return written.error();
  }
  return s;
}

Outcome<SessionFile> SessionFile::fork(const fs::path& root, std::string_view chat, const fs::path& from,
                                       const std::optional<std::string>& anchor) {
  // The source is opened before anything is created, so an unreadable one leaves no new file
  // behind. Opening it can also rewrite it, when its last line is torn.
  auto source = resume(from);
  if (!source) return source.error();
  auto made = create(root, chat);
  if (!made) return made.error();
  SessionFile s = std::move(made).value();
  s.entries_ = std::move(source.value().entries_);
  // truncate_to takes no anchor as "drop everything", so the last entry's id stands in to keep
  // them all. An empty source has no last id, and then there is nothing to drop. This call is also
  // what writes the copied entries to the new file.
  auto cut = s.truncate_to(anchor ? anchor : s.anchor());
  if (!cut) {
    std::error_code ec;
    fs::remove(s.path_, ec);
    return cut.error();
  }
  return s;
}

Outcome<void> SessionFile::truncate_to(const std::optional<std::string>& anchor) {
  std::size_t keep = 0;
  if (anchor) {
    bool found = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].at("id").as_string() == *anchor) {
        keep = i + 1;
        found = true;
      }
    }
    // Returns before the vector or the file is touched, so an unknown anchor changes nothing.
    if (!found) return Failure{fmt::format("The session holds no entry {}", *anchor)};
  }
  entries_.resize(keep);
  return write_file(path_, entries_);
}

std::optional<std::string> SessionFile::anchor() const {
  if (entries_.empty()) return std::nullopt;
  return std::string(entries_.back().at("id").as_string());
}

json::array SessionFile::messages() const {
  std::size_t from = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // The last match wins: for message, summary, message, summary, message the result starts at
    // the second summary and holds two items.
    if (entries_[i].contains("summary")) from = i;
  }
  json::array out;
  for (std::size_t i = from; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.contains("summary") && e.at("summary").is_string()) {
      out.push_back(json::object{{"role", "summary"}, {"text", e.at("summary")}});
    } else if (e.contains("message") && e.at("message").is_object()) {
      out.push_back(e.at("message"));
    }
  }
  return out;
}

std::set<std::string> SessionFile::document_ids() const {
  std::set<std::string> out;
  // Goes through all entries, also those before a summary, which messages() leaves out.
  for (const auto& e : entries_) {
    const auto* m = e.contains("message") ? e.at("message").if_object() : nullptr;
    const auto* content = m != nullptr && m->contains("content") ? m->at("content").if_array() : nullptr;
    if (content == nullptr) continue;
    for (const auto& p : *content) {
      const auto* o = p.if_object();
      if (o != nullptr && o->contains("type") && o->at("type") == "document" && o->contains("id") &&
          o->at("id").is_string())
        out.emplace(o->at("id").as_string());
    }
  }
  return out;
}

std::int64_t SessionFile::estimated_tokens() const {
  // About four characters a token; a picture costs about as much as 1,600 tokens whatever its
  // Base64 length.
  std::int64_t tokens = 0;
  for (const auto& m : messages()) {
    std::string text = json::serialize(m);
    std::int64_t pictures = 0;
    // Serializing escapes the quotes inside strings, so this pattern matches a real "data" member
    // and not a text that quotes one. It is 8 characters long, which puts at + 8 on the first
    // character of the value.
    for (std::size_t at = text.find("\"data\":\""); at != std::string::npos; at = text.find("\"data\":\"", at + 1)) {
      std::size_t end = text.find('"', at + 8);
      if (end == std::string::npos) break;
      tokens -= static_cast<std::int64_t>(end - at) / 4;
      ++pictures;
    }
    // The picture's characters were subtracted above and are counted here again with the whole
    // text, so only the flat cost remains. A message of 8,000 characters with 3,992 in "data"
    // gives -1,000 + 2,000 + 1,600 = 2,600.
    tokens += static_cast<std::int64_t>(text.size()) / 4 + pictures * 1600;
  }
  return tokens;
}

Outcome<std::string> SessionFile::append(json::object entry) {
  std::string id = new_id();
  entry["id"] = id;
  // Links the entry to the one now last, so after a truncation the next entry's parent is the
  // anchor. The first entry's parent is null.
  entry["parent"] = entries_.empty() ? json::value(nullptr) : entries_.back().at("id");
  std::string line = json::serialize(entry) + "\n";
  // Opened by name each time, because write_file puts a new file under the name and an older
  // descriptor would still lead to the replaced one. Without O_CREAT a file that is gone is a
  // failure.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return io_failure("write", path_);
  bool ok = write_all(fd, line);
  Failure f = ok ? Failure{} : io_failure("write", path_);
  ::close(fd);
  if (!ok) return f;
  // Comes after the write, so the vector doesn't gain an entry that failed to reach the file.
  entries_.push_back(std::move(entry));
  return id;
}

Outcome<std::string> SessionFile::append_message(json::object message) {
  return append(json::object{{"message", std::move(message)}});
}

Outcome<std::string> SessionFile::append_summary(std::string text) {
  return append(json::object{{"summary", std::move(text)}});
}

}  // namespace quorvella_agent

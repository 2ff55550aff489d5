#pragma once
// The generation service's routes under /v1/generations, scripted per intent (see Server).

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/server.hpp"

namespace quorvella_server {

class Blobs;

class Generations {
 public:
  using Call = Server::Call;

  // Results are kept in, and their addresses handed out by, the films' object store.
  explicit Generations(Blobs& blobs) : blobs_(blobs) {}

  // The answer of a request on the service's paths as `user` sent it; none for any other path.
  std::optional<Knob> answer(const std::string& user, const std::string& method, const std::string& path,
                             const std::string& body);
  // Keeps the results of a press the service took as originals of its film; answers their
  // hashes in order, none when the press or its film isn't known.
  std::optional<std::vector<std::string>> finish(const std::string& intent, const std::vector<GenResult>& results);

  void script(Call call, const std::string& intent, std::vector<Knob> knobs);
  void script_all(Call call, std::vector<Knob> knobs);
  void know(const std::string& intent);

 private:
  struct Script {
    std::vector<Knob> knobs;
    std::size_t served = 0;
    std::optional<Knob> next();
  };
  Knob route(const std::string& user, Call call, const std::string& intent);

  Blobs& blobs_;
  std::mutex mutex_;
  std::map<std::string, std::string> films_;                  // intent → the film it was pressed on
  std::map<std::string, std::vector<std::string>> results_;  // intent → the results' hashes
  std::map<std::pair<Call, std::string>, Script> scripts_;
  std::map<Call, Script> all_;
  std::set<std::string> known_;
};

// The next knob of a list whose last repeats; none for an empty list.
std::optional<Knob> next_knob(const std::vector<Knob>& knobs, std::size_t& served);

// "%41b" → "Ab"; a broken escape stays as written.
std::string percent_decoded(std::string_view text);

}  // namespace quorvella_server

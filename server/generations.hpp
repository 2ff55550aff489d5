#pragma once
// The generation service's routes under /v1/generations (see Server). A press taken on a film the
// server holds is made by one worker thread, press after press, so that the press answers at
// once: its runs are written "running" into the film's history under the ids derived from the
// intent, then each job draws its pictures or its clip (server/drawing.hpp), keeps them in the
// films' media as originals and writes its pictures or video and its run "done". Pull and
// view-urls bring them to everyone in the film. Presses are kept in the store; a restarted server
// makes again those it had not finished (the same ids, the same bytes).
//
// Locks: `mutex_` guards the presses and knobs only; the relay, the members and the media are
// called without it, since they take the store's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/errors.hpp"
#include "server/server.hpp"

namespace quorvella_server {

class Blobs;
class Members;
class Relay;
class Store;

// The identifiers both sides derive from a press's intent: job n's intent (the intent itself for
// job 0, else the intent, "#" and n), the run id of a job intent ("run_" and the first 32 hex
// digits of BLAKE3 of "run:" and it) and the batch id of a press ("batch_" and the first 16 of
// BLAKE3 of the intent). Fixed: stored rows on both sides depend on them.
std::string job_intent(const std::string& intent, std::uint32_t n);
std::string run_id(const std::string& job_intent);
std::string batch_id(const std::string& intent);

class Generations {
 public:
  using Call = Server::Call;

  // Results are kept in, and their addresses handed out by, the films' object store; runs and
  // pictures go into the films' histories.
  Generations(Blobs& blobs, Relay& relay, Members& members) : blobs_(blobs), relay_(relay), members_(members) {}
  ~Generations() { stop(); }
  Generations(const Generations&) = delete;
  Generations& operator=(const Generations&) = delete;

  // Reads the kept presses, takes up those still running and starts the worker; the store must
  // outlive this.
  quorvella_base::Outcome<void, std::string> attach(Store& store);
  // Ends the worker; a press it was making stays "running" in the store, to be made again.
  void stop();

  // The answer of a request on the service's paths as `user` sent it; none for any other path.
  std::optional<Knob> answer(const std::string& user, const std::string& method, const std::string& path,
                             const std::string& body);
  // Keeps the results of a press the service took as originals of its film; answers their
  // hashes in order, none when the press or its film isn't known.
  std::optional<std::vector<std::string>> finish(const std::string& intent, const std::vector<GenResult>& results);

  void script(Call call, const std::string& intent, std::vector<Knob> knobs);
  void script_all(Call call, std::vector<Knob> knobs);
  void know(const std::string& intent);

  // Knobs of the service's own work; an empty intent means every press.
  void hold(const std::string& intent, bool on);
  void fail(const std::string& intent, std::optional<std::string> message);
  void price(std::optional<double> usd);
  // The press's state; with a wait, once it has left "running" or the wait is over.
  std::optional<std::string> state(const std::string& intent, std::chrono::milliseconds wait);

 private:
  struct Script {
    std::vector<Knob> knobs;
    std::size_t served = 0;
    std::optional<Knob> next();
  };
  // A press the service makes itself.
  struct Press {
    std::string user;
    std::string project;
    std::string body;
    std::string state = "running";
    std::vector<std::string> results;  // hashes, job after job
    std::set<std::string> cancelled;   // run ids; "" for the whole press
  };
  Knob route(const std::string& user, Call call, const std::string& intent, const std::string& body);
  Knob take(const std::string& user, const std::string& intent, const std::string& body);
  Knob cancel(const std::string& intent, const std::string& body);
  void work();
  void make(const std::string& intent);
  bool held(const std::string& intent) const;
  bool cancelled(const std::string& intent, const std::string& run) const;
  void keep(const std::string& intent);

  Blobs& blobs_;
  Relay& relay_;
  Members& members_;
  Store* store_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> films_;                  // intent → the film it was pressed on
  std::map<std::string, std::vector<std::string>> results_;  // intent → the results' hashes
  std::map<std::pair<Call, std::string>, Script> scripts_;
  std::map<Call, Script> all_;
  std::set<std::string> known_;
  std::set<std::string> abandoned_;
  std::map<std::string, Press> presses_;
  std::deque<std::string> queue_;
  std::set<std::string> holds_;
  std::map<std::string, std::string> fails_;
  std::optional<double> price_;
  bool stopping_ = false;
  std::thread worker_;
};

// The next knob of a list whose last repeats; none for an empty list.
std::optional<Knob> next_knob(const std::vector<Knob>& knobs, std::size_t& served);

// "%41b" → "Ab"; a broken escape stays as written.
std::string percent_decoded(std::string_view text);

}  // namespace quorvella_server

// A password sign-in on the local server into a folder of 10,000 person rows to re-own, up to
// signed in (the keyring a map in memory), against the same two requests (the sign-in and the
// picture) by a bare `http::Client` plus `ensure_owner` alone on a copy of the folder.
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/account/folders/owner.hpp"
#include "core/db/db.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/http/client.hpp"
#include "server/server.hpp"

namespace {

namespace account = quorvella_core::account;
namespace db = quorvella_core::db;
namespace fs = std::filesystem;
namespace folders = quorvella_core::account::folders;
namespace http = quorvella_gen::http;
using quorvella_bench::checked;

// Rounds, each with a new email and two new folders. The figure is the median of the seven, so one
// slow round doesn't move it much.
constexpr int runs = 7;

// Every row with a user_id has 'local' there: one conversation, its 10,000 messages and one
// generator state. This is a plain raw string, not a format string, so the JSON's braces stay
// single.
constexpr std::string_view seed = R"sql(
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', '2024-01-01T00:00:00Z');
INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) VALUES ('chat_a', 'prj_a', 'x', 'x', 'local');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id)
SELECT 'msg_' || i, i, 'chat_a', 'user', '[{"type":"text","text":"a line of the chat"}]', 'x', 'local' FROM n;
INSERT INTO generator_state (project_id, model_id, updated_at, user_id) VALUES ('prj_a', 'm', 'x', 'local');
)sql";

// The methods are const in the interface, so the map and its mutex are mutable. Each method holds
// the lock for its whole body, and `get` hands out a copy, so no caller keeps a reference into the
// map. One instance is shared by all rounds, and a later value replaces an earlier one of the same
// name.
class MemorySecrets final : public account::Secrets {
 public:
  quorvella_base::Outcome<std::optional<std::string>, std::string> get(std::string_view name) const override {
    std::lock_guard g(mutex_);
    auto it = values_.find(std::string(name));
    // A name that isn't there is a success holding nothing, not an error, so a caller can tell
    // "never stored" from a store that failed.
    return quorvella_base::outcome::success(it == values_.end() ? std::nullopt : std::optional(it->second));
  }
  quorvella_base::Outcome<void, std::string> set(std::string_view name, std::string_view value) const override {
    std::lock_guard g(mutex_);
    values_[std::string(name)] = std::string(value);
    return quorvella_base::outcome::success();
  }
  quorvella_base::Outcome<void, std::string> remove(std::string_view name) const override {
    std::lock_guard g(mutex_);
    // Erasing a name that isn't there does nothing and still counts as a success.
    values_.erase(std::string(name));
    return quorvella_base::outcome::success();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> values_;
};

// Blocks the calling thread until the task is done. Only a missing answer ends the program here; a
// `T` that is itself a result may still hold an error, so callers check what they get.
template <class T>
T wait(quorvella_core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto got = rt.wait(std::move(task));
  if (!got) {
    std::fprintf(stderr, "the run-time stopped\n");
    std::exit(1);
  }
  return std::move(*got);
}

}  // namespace

int main() {
  const quorvella_bench::Scratch dir("sign-in");
  // The one filled database that every round copies. Its handle is dropped right after seeding,
  // because SQLite may keep recent writes in a side file while a connection is open, and `fresh`
  // copies just this file.
  const fs::path seeded = dir.path() / "seeded" / "quorvella.db";
  fs::create_directories(seeded.parent_path());
  { (void)quorvella_bench::seeded_db(seeded, seed); }
  std::printf("load before: ");
  // The load is printed by another process straight to the same output; without the flush this
  // label, still in our buffer, could come out after it.
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");

  quorvella_core::runtime::Runtime rt(2, 16);
  quorvella_server::Options options;
  // No person is set up on the server beforehand, so the first sign-in with each email has to be
  // able to create one.
  options.sign_up = true;
  auto started = quorvella_server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "the server didn't start: %s\n", started.error().c_str());
    return 1;
  }
  auto server = std::move(started).value();
  // Points the account at the local server just started. Its `ca_file` is given to the bare client
  // below as well, so both sides check the server against the same certificate.
  const account::CloudConfig config = account::CloudConfig::from_env(
      "1.0", account::BuiltIn{server->base(), server->authorize_url(), "quorvella-local", server->ca_file()});
  auto secrets = std::make_shared<MemorySecrets>();

  int copies = 0;
  // Each call makes the next numbered folder: round 0 uses 1 for ours and 2 for the reference. A
  // used folder can't serve again, since its rows already belong to the person signed in and there
  // would be nothing left to re-own.
  auto fresh = [&] {
    const fs::path folder = dir.path() / std::to_string(++copies);
    fs::create_directories(folder);
    fs::copy_file(seeded, folder / "quorvella.db");
    return folder;
  };

  std::vector<double> ours;
  std::vector<double> ref;
  for (int i = 0; i < runs; ++i) {
    const std::string email = fmt::format("person{}@example.com", i);
    {
      const fs::path folder = fresh();
      const db::Db d = quorvella_bench::opened(folder / "quorvella.db");
      auto a = account::Account::make(rt, config, secrets, folder, "", d, {});
      (void)a->device();  // the device id is made once a computer
      // Times a single call, since a second sign-in on the same folder would find the work done;
      // the repeats are the rounds of the outer loop. Copying, opening and building the account
      // stay outside the time.
      ours.push_back(quorvella_bench::median_ms(1, [&] {
        auto done = wait(rt, a->sign_in_password(email, "pw"));
        // `!done` comes first because the value may be read only on success. An answer of true, or
        // a phase other than signed in, ends the run too, so a time is kept only for a sign-in
        // that went all the way.
        if (!done || done.value() != false || a->view().phase != account::Phase::signed_in) {
          std::fprintf(stderr, "the sign-in failed: %s\n", done ? "not here" : done.error().c_str());
          std::exit(1);
        }
      }));
    }
    {
      const fs::path folder = fresh();
      const db::Db d = quorvella_bench::opened(folder / "quorvella.db");
      http::Client client(rt.executor(), http::Options{.connect_timeout = std::chrono::seconds(5),
                                                       .timeout = std::chrono::seconds(20),
                                                       .ca_file = server->ca_file().string()});
      // The steps run one after another: the picture's address and the owner's id both come from
      // the first answer. Opening the copy and making the client are left out of the time, as on
      // our side.
      ref.push_back(quorvella_bench::median_ms(1, [&] {
        http::Request r;
        r.method = "POST";
        r.url = server->base() + "/v1/auth/password";
        r.header("x-app-version", "1.0").header("content-type", "application/json");
        r.body = fmt::format(R"({{"device":{{"id":"d"}},"email":"{}","password":"pw"}})", email);
        auto got = wait(rt, client.send(std::move(r)));
        if (!got || got.value().status != 200) std::exit(1);
        auto body = quorvella_base::json::parse_strict(got.value().body);
        if (!body) std::exit(1);
        // A reference into `body`, which therefore has to live until `ensure_owner` has read the
        // id.
        const auto& user = body.value().at("user");
        http::Request p;
        p.url = std::string(user.at("picture").as_string());
        auto picture = wait(rt, client.send(std::move(p)));
        if (!picture || picture.value().status != 200) std::exit(1);
        (void)checked([&] { return folders::ensure_owner(d, std::string(user.at("id").as_string()), std::nullopt); });
      }));
    }
  }
  std::printf("goal: at most 1.3x\n");
  // Both sides and the server share this process, so one peak is given to both; the memory printed
  // doesn't compare them.
  const long peak = quorvella_bench::peak_kib();
  quorvella_bench::figure("a password sign-in re-owning 10,000 messages, to signed in",
                          "two bare requests and ensure_owner", {quorvella_bench::median(ours), peak},
                          {quorvella_bench::median(ref), peak});
  std::printf("load after: ");
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}

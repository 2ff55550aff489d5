// "account_state" through the page's dispatcher, answered as the JSON text the page receives,
// against `Account::view` and `json::write` on the caller's thread. A small answer: the
// dispatcher's two hand-overs are its floor. Rounds of 2,000 calls each way in turns, medians of
// 15 rounds; the goal is at most 1.5 times the direct call.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/page_core.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/account/account.hpp"
#include "core/account/cloud.hpp"

namespace {

namespace account = quorvella_core::account;
namespace json = boost::json;
namespace qb = quorvella_bench;

constexpr int per_round = 2000;
constexpr int rounds = 15;

// Nothing is saved: the account starts signed out and stays so.
class NoSecrets final : public account::Secrets {
 public:
  quorvella_base::Outcome<std::optional<std::string>, std::string> get(std::string_view) const override {
    return quorvella_base::outcome::success(std::optional<std::string>());
  }
  quorvella_base::Outcome<void, std::string> set(std::string_view, std::string_view) const override {
    return quorvella_base::outcome::success();
  }
  quorvella_base::Outcome<void, std::string> remove(std::string_view) const override {
    return quorvella_base::outcome::success();
  }
};

}  // namespace

int main() {
  qb::Scratch scratch("commands_account");
  const auto db = qb::opened(scratch.path() / "quorvella.db");
  qb::PageCore page(db, scratch.path() / "films");
  const auto config = account::CloudConfig::from_env(
      "9.8.7", account::BuiltIn{"https://127.0.0.1:9", "https://127.0.0.1:9/authorize", "client", std::nullopt});
  auto a = account::Account::make(page.rt, config, std::make_shared<NoSecrets>(), scratch.path() / "accounts", "", db,
                                  [] {});
  page.state.manage(a);

  std::string through_text;
  std::string direct_text;
  auto through = [&] {
    auto [ok, text] = page.call("account_state", json::object{});
    if (!ok) {
      std::fprintf(stderr, "account_state: %s\n", text.c_str());
      std::exit(1);
    }
    through_text = std::move(text);
  };
  auto direct = [&] { direct_text = quorvella_base::json::write(account::to_json(a->view())); };

  through();
  direct();
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(qb::median_ms(1, [&] {
      for (int i = 0; i < per_round; ++i) through();
    }));
    theirs.push_back(qb::median_ms(1, [&] {
      for (int i = 0; i < per_round; ++i) direct();
    }));
  }
  if (through_text != direct_text) {
    std::fprintf(stderr, "the answers differ: %s against %s\n", through_text.c_str(), direct_text.c_str());
    return 1;
  }
  const long peak = qb::peak_kib();
  qb::figure("account_state through the dispatcher, 2,000 calls", "Account::view and json::write on the caller's thread",
             qb::Side{qb::median(ours), peak}, qb::Side{qb::median(theirs), peak});
  return 0;
}

// The chat façade's reads of one chat of 2,000 messages with 500 turns of 10 steps:
// `api::messages` and `api::chat_work` (the person's chat checked, then the read, on one
// snapshot) against `repo::chats::messages` and `repo::work::chat_work` alone.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_clock.hpp"
#include "bench/long_chat.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/chats.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/work.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace api = quorvella_core::api;
namespace qb = quorvella_bench;
using quorvella_core::Result;

constexpr const char* seed = quorvella_bench::long_chat_seed;

// Unwraps a read or throws its error, so a failed read is not timed as a quick one. The error of a
// Result is worded by to_string().
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// The same for the façade, whose Answer carries its wording ready in text. Overload resolution
// picks between the two by the argument's type.
template <class T>
T must(api::Answer<T> r) {
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(r).value();
}

}  // namespace

int main() {
  // Declared first and so destroyed last: the database, the runtime and the core below use its
  // path or each other.
  qb::Scratch scratch("facade_chats");
  auto d = qb::seeded_db(scratch.path() / "quorvella.db", seed);
  quorvella_core::runtime::Runtime rt(1, 8);
  api::Core core{d,
                 quorvella_core::hub::Hub(),
                 quorvella_core::runs::Runner(d, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()),
                 nullptr,
                 scratch.path() / "films",
                 quorvella_core::variants::start(d, 0),
                 false,
                 nullptr,
                 nullptr,
                 &rt};

  // One untimed read of each kind proves the seed before the timing starts. The sizes are tested
  // first, so ours_work[0] is not reached when the list is empty.
  const auto ours_messages = must(api::messages(core, "conv_000"));
  const auto ours_work = must(api::chat_work(core, "conv_000"));
  if (ours_messages.size() != 2000 || ours_work.size() != 500 || ours_work[0].steps.size() != 10 ||
      ours_work != must(quorvella_core::repo::work::chat_work(d, "conv_000"))) {
    throw std::runtime_error("the façade and the records disagree");
  }

  constexpr int runs = 61;
  // Each result is built and destroyed within its lambda, so the cost of freeing 2,000 messages
  // falls on both sides alike.
  const auto [messages, messages_ref] = qb::medians_in_turns(
      runs, [&] { (void)must(api::messages(core, "conv_000")); },
      [&] { (void)must(quorvella_core::repo::chats::messages(d, "conv_000")); });
  qb::figure("api::messages of 2,000 messages", "repo::chats::messages alone", {messages, qb::peak_kib()},
             {messages_ref, qb::peak_kib()});
  // The same number of runs, now over the turns with their steps.
  const auto [work, work_ref] = qb::medians_in_turns(
      runs, [&] { (void)must(api::chat_work(core, "conv_000")); },
      [&] { (void)must(quorvella_core::repo::work::chat_work(d, "conv_000")); });
  qb::figure("api::chat_work of 500 turns of 10 steps", "repo::work::chat_work alone", {work, qb::peak_kib()},
             {work_ref, qb::peak_kib()});
  return 0;
}

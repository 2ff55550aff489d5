/*
 * Brings runs to a chosen state through the repository's own calls, then drives, polls or collects
 * them to the end while the test waits. The state helpers build on each other: submitting creates
 * a card and claims it, and queued takes that run and stores its request body and handle. The rest
 * makes clients and pictures for the fake and reads back logs and the film's folder.
 */
#include "tests/core/runs/at_fal.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "core/repo/runs.hpp"
#include "core/runs/clock.hpp"
#include "core/store/pictures.hpp"
#include "tests/support/await.hpp"

namespace quorvella_test {

namespace runs = quorvella_core::runs;
namespace repo = quorvella_core::repo;
using namespace std::chrono_literals;

namespace {

// Wraps the void task in one that returns an int, so that await has a value to hand back. The task
// is moved into the wrapper's parameter and so lives as long as the wrapper runs.
void to_end(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  auto whole = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
    co_await std::move(t);
    co_return 0;
  };
  (void)await(ex, whole(std::move(task)));
}

}  // namespace

AtFal::AtFal() {
  r.set_fal(client_at(fake.base()));
  fake.file("p0.png", png());
}

AtFal::~AtFal() {
  // The clock overrides are not members of the fixture, so a test's clock would outlive it if they
  // were not cleared here.
  runs::set_monotonic(nullptr);
  runs::set_wall(nullptr);
}

runs::Timing AtFal::quick() {
  runs::Timing t;
  // Waits and limits share one divisor, which keeps their ratios: a limit still spans about as
  // many waits as in the shipped timing.
  for (auto& w : t.submit_waits) w /= 1000;
  t.submit_wait_max /= 1000;
  t.poll_wait /= 1000;
  t.poll_wait_max /= 1000;
  t.answer_limit /= 1000;
  t.queue_limit /= 1000;
  t.cancel_check /= 1000;
  t.save_pause /= 10;
  return t;
}

quorvella_gen::fal::FalClient AtFal::client_at(const std::string& base) {
  return quorvella_gen::fal::FalClient::make(rt.executor(), "fal-test-key", {base, base, base, 2s, 5s}).value();
}

std::string AtFal::submitting(const quorvella_gen::models::GenSettings& s) {
  auto made = r.create(request(s, false));
  if (!made) throw std::runtime_error(made.error().to_string());
  // The answer has two layers: an error, or a false value when the claim did not take the card.
  // Both must stop the test's setup.
  auto moved = repo::runs::claim(db(), made.value(), quorvella_core::models::RunStatus::AwaitingConfirm,
                                 quorvella_core::models::RunStatus::Submitting, std::nullopt);
  if (!moved || !moved.value()) throw std::runtime_error("the card didn't move");
  return made.value();
}

std::string AtFal::queued(const quorvella_gen::models::GenSettings& s) {
  const std::string id = submitting(s);
  boost::json::object body;
  body["prompt"] = s.prompt;
  if (!repo::runs::mark_sending(db(), id, body)) throw std::runtime_error("mark_sending");
  // The run's own id serves as the request id in the addresses, while the stored handle's id has
  // "fal-" before it. Only the database is written here.
  const std::string at = fmt::format("{}/m/requests/{}", fake.base(), id);
  repo::runs::FalHandle handle{"fal-" + id, at + "/status", at, at + "/cancel"};
  if (!repo::runs::mark_submitted(db(), id, handle)) throw std::runtime_error("mark_submitted");
  return id;
}

std::string AtFal::png(int w, int h, int seed) {
  namespace store = quorvella_core::store;
  // Every channel byte is the seed, so the picture is one flat grey. The default size needs 8 * 6
  // * 3 = 144 bytes.
  store::Decoded pixels{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 3, store::Depth::U8,
                        std::vector<std::byte>(static_cast<std::size_t>(w * h * 3), std::byte(seed))};
  auto bytes = store::encode(pixels, store::Format::Png).value();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void AtFal::drive(const std::string& run) { to_end(rt.executor(), runs::Runner::drive(r, run)); }
void AtFal::poll(const std::string& run) { to_end(rt.executor(), runs::Runner::poll(r, run)); }
void AtFal::collect(const std::string& run) { to_end(rt.executor(), runs::Runner::collect(r, run)); }

int AtFal::logged(const std::string& part) const {
  int n = 0;
  // Counts matching lines, not matches: a line holding the part twice adds one.
  for (const auto& l : logs.lines()) n += l.find(part) != std::string::npos;
  return n;
}

std::string AtFal::film_dir() const { return q(fmt::format("SELECT dir FROM projects WHERE id = '{}'", f.id)); }

}  // namespace quorvella_test

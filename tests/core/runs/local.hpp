#pragma once
// A film on this computer with its scene active, a runner over it, and helpers that make real
// reference pictures and composer settings.

#include <optional>
#include <string>
#include <vector>

#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "gen/models/settings.hpp"
#include "tests/core/repo/fixture.hpp"

namespace quorvella_test {

class Local : public Repo {
 public:
  Local();
  // Ends the cards the test drove (see `key`) before the runtime stops, so none is cut off.
  ~Local() override;
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // A client on a loopback port that takes connections and never answers: a driven card stays
  // "submitting" while the test looks at it.
  void key();
  // The silent port's address ("http://127.0.0.1:{port}"), opened on first use: what is asked of
  // it never arrives.
  std::string silent();
  // A visible picture of the film with a real PNG at its path.
  std::string picture(const std::string& project, const std::optional<std::string>& scene);
  void signed_in(const std::string& account = "acc_1") const;

  static quorvella_gen::models::GenSettings settings(const std::string& model, const std::string& prompt = "a lighthouse",
                                                     const std::vector<std::string>& refs = {});
  quorvella_core::runs::RunRequest request(const quorvella_gen::models::GenSettings& s, bool start = true) const;

  // Every announcement waiting on the receiver, run ids in order.
  static std::vector<std::string> drained(quorvella_core::hub::Receiver<quorvella_core::runs::RunChanged>& rx);
  // The runs announced so far, each once, in the order first announced: a driven card announces
  // each step of its drive.
  static std::vector<std::string> changed(quorvella_core::hub::Receiver<quorvella_core::runs::RunChanged>& rx);
  // Waits until every card being driven waits on fal's answer and the runner has gone quiet.
  void sent() const;
  std::string status(const std::string& run) const;
  std::string note(const std::string& run) const;
  std::string count(const std::string& sql_from_where) const;
  // An SQL text literal.
  static std::string quoted(std::string_view text);

 private:
  // Writes of the test body are the person's own, as page commands are.
  quorvella_core::sync::detail::SlotGuard as_you_{quorvella_core::sync::detail::thread_origin(),
                                                  quorvella_core::sync::you};

  // The silent port's listener; closing it resets what waits on it.
  int silent_ = -1;
  int silent_port_ = 0;

 public:
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::runs::Runner runner{db(), quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()};
  Film f;
};

}  // namespace quorvella_test

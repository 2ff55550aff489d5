#pragma once
// A film on this computer whose runs go to a fake fal on loopback, with a runner whose waits are
// milliseconds, and helpers that put runs where a test starts them.

#include <chrono>
#include <string>
#include <vector>

#include "core/runs/runner.hpp"
#include "tests/core/runs/local.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvella_test {

class AtFal : public Local {
 public:
  AtFal();
  ~AtFal() override;

  // Every wait of the shipped `Timing` as many milliseconds as it has seconds (save pauses as
  // they are, in tens of microseconds).
  static quorvella_core::runs::Timing quick();
  quorvella_gen::fal::FalClient client_at(const std::string& base);

  // A run of the settings in "submitting", its drive not started.
  std::string submitting(const quorvella_gen::models::GenSettings& s);
  // The same run sent to the fake's queue and its handle stored: "queued".
  std::string queued(const quorvella_gen::models::GenSettings& s);
  // A PNG of `w` × `h` with its bytes varied by `seed`.
  static std::string png(int w = 8, int h = 6, int seed = 90);

  void drive(const std::string& run);
  void poll(const std::string& run);
  void collect(const std::string& run);
  int logged(const std::string& part) const;
  std::string film_dir() const;

  FakeFal fake;
  quorvella_core::runs::Runner r{db(), quick(), rt.executor(), rt.blocking()};
  LogCapture logs;
};

}  // namespace quorvella_test

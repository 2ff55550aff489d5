#pragma once
// A real core on a temporary data folder: the database, a films folder, the hub with a
// recorder, a picture-size pool without workers, a runner on a small run-time, the recording
// assistant and, when asked, the fake cloud media engine. Calls run under "you".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/core.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/fakes/assistant.hpp"
#include "tests/fakes/fake_media.hpp"

namespace quorvella_test {

// What an answer reads as: "ok", or its sentence.
template <class T>
std::string said(const quorvella_core::api::Answer<T>& a) {
  return a ? std::string("ok") : a.error().text;
}

class Facade : public Records {
 public:
  Facade();

  // The events sent since the last call, each as its type and the ids it carries
  // ("scenes_changed prj_1", "run_changed prj_1 run_3").
  std::vector<std::string> events();
  std::int64_t outbox() const;
  // Every row of the film's own tables, to see that nothing changed.
  std::string dump(const std::string& project) const;
  // This person's role in an account film; none makes it an account film without a role.
  void share(const std::string& project, const std::optional<std::string>& role);
  void sign_in(const std::string& user = "usr_1");
  std::shared_ptr<FakeMedia> with_media();

  quorvella_core::runtime::Runtime rt{1, 8};
  std::shared_ptr<RecordingAssistant> assistant = std::make_shared<RecordingAssistant>();
  quorvella_core::api::Core core;

 private:
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> rx_ = core.hub.subscribe();
};

}  // namespace quorvella_test

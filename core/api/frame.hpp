#pragma once
// What every façade operation shares: the guards on a film, the change announcements, the
// author name, the decoding of request headers, and the wrapper that turns a core result (or an
// escaping exception) into one answer.

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/api/core.hpp"
#include "core/api/sentence.hpp"

namespace quorvella_core::added {
struct Inserted;
}

namespace quorvella_core::api {

// ---- guards: nothing (go on) or the sentence; they never write ----

// A viewer of an account film is refused with "You can view this film"; everyone else passes.
Answer<void> may_edit(const Core& core, std::string_view project_id);
// `may_edit`, then Development access ("Only people with Development access change the library").
Answer<void> require_dev(const Core& core, std::string_view project_id);
// `may_edit` on the run's film; an unknown run passes.
Answer<void> may_edit_run(const Core& core, std::string_view run_id);
// `may_edit` on the chat's film; an unknown chat passes, any other failed read is its sentence.
Answer<void> may_edit_chat(const Core& core, std::string_view chat_id);

// ---- change announcements, after the work committed; they never fail ----

void assets_changed(const Core& core, std::string_view project_id, bool generator_changed);
void video_changed(const Core& core, std::string_view project_id, std::string_view video_id);
void notes_changed(const Core& core, std::string_view project_id);
// Each run as a picture or video run (a picture run when its media can't be read), then the
// film's canvases and scenes.
void deleted_or_restored(const Core& core, std::string_view project_id, std::span<const std::string> run_ids);
// Nothing when no run was written for the pictures.
void added_events(const Core& core, std::string_view project_id, const added::Inserted& outcome);

// The caller's display name; "you" when it can't be read.
std::string author(const Core& core);
// Percent-decoding of a header value: "%" and two hex digits is that byte, anything else stays;
// the bytes are read as UTF-8 with U+FFFD for each bad sequence.
std::string unpercent(std::string_view text);

// ---- turning results into answers ----

// The error as the façade's failure: `sentence_for`'s sentence of it.
inline Sentence as_sentence(Error err) { return Sentence{sentence_for(std::move(err))}; }

template <class T>
Answer<T> answer(Result<T> r) {
  if (!r) return as_sentence(std::move(r).error());
  if constexpr (std::is_void_v<T>) {
    return quorvella_base::outcome::success();
  } else {
    return std::move(r).value();
  }
}

// Runs one operation's body; an exception that escapes it is the general sentence.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return as_sentence(Error::from_exception(std::current_exception()));
  }
}

}  // namespace quorvella_core::api

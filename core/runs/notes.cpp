/*
 * Turns an error into the sentence a person reads: exact texts are matched first, then fal's kinds
 * of refusal, and what nothing recognises gets the generic sentence.
 */
#include "core/runs/notes.hpp"

#include <fmt/format.h>

#include "gen/fal/answers.hpp"

namespace quorvella_core::runs {

std::string failure_note(std::string_view detail) {
  namespace fal = quorvella_gen::fal;
  constexpr std::string_view wont = "The model wouldn't make this (try other words)";
  if (detail == "fal blocked this prompt (content policy). Change the prompt or references and try again") {
    return std::string(wont);
  }
  // `ask` in poll.cpp produces this exact text; the two must stay equal.
  if (detail == "fal's start deadline passed") {
    return "The model was too busy to start it. Nothing was charged; try again.";
  }
  if (fal::is_safety_block(detail)) return std::string(wont);
  if (fal::is_key_refusal(detail)) return std::string(notes::key_refused);
  if (auto note = fal::rejection_note(detail)) return std::move(*note);
  return std::string(notes::didnt_work);
}

Unsent Unsent::from(const Error& e) {
  std::string detail = fmt::format("{}", e);
  // Only a Rejected error with text speaks to the person directly; the detail is kept either way.
  if (e.is(Error::Kind::Rejected) && e.text() != nullptr) return Unsent{*e.text(), std::move(detail)};
  return Unsent{std::string(notes::didnt_work), std::move(detail)};
}

}  // namespace quorvella_core::runs

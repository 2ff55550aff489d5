/*
 * Wraps tool answers in one of two envelopes told apart by `kind`, picks the progress line for a
 * tool, stores chat cards and puts JSON keys in a fixed order. The functions don't call one
 * another: sorting is a separate step that the caller applies to a value, in place. Only the card
 * function touches the database, through the transaction it is given.
 */
#include "core/film/results.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/repo/chats.hpp"

namespace quorvella_core::film {

namespace json = boost::json;

json::value text_result(std::string_view text, bool is_error) {
  return json::object{{"is_error", is_error}, {"kind", "text"}, {"text", text}};
}

json::value json_result(json::value value) {
  json::object o;
  o.emplace("kind", "json");
  o.emplace("value", std::move(value));
  return o;
}

std::string_view activity(std::string_view tool) {
  // The array size has to equal the number of rows. Too many rows won't compile, while too few
  // would leave blank pairs at the end that an empty tool name would match. The returned views
  // point at string literals, so they stay valid after the call.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> texts{{
      {"generate", "Setting up the generation"},
      {"add_note", "Leaving a note"},
      {"list_runs", "Checking recent runs"},
      {"read_file", "Reading a project file"},
      {"view_file", "Looking at a project file"},
      {"like_image", "Starring an image"},
      {"list_files", "Checking the project files"},
      {"lock_image", "Locking a frame"},
      {"scene_cast", "Checking who's in the scene"},
      {"view_video", "Watching the video"},
      {"list_assets", "Checking the characters and locations"},
      {"view_images", "Looking at the images"},
      {"list_scenes", "Checking the scenes"},
      {"read_canvas", "Looking at the canvas"},
      {"list_videos", "Checking the videos"},
      {"search_chats", "Searching other chats"},
      {"add_variants", "Adding variants"},
      {"update_brief", "Updating the Brief"},
      {"get_generator", "Reading the generator"},
      {"set_generator", "Updating the generator"},
      {"add_reference", "Adding a reference"},
      {"create_assets", "Adding to the library"},
      {"create_scenes", "Adding scenes"},
      {"propose_prompt", "Writing a prompt card"},
      {"present_options", "Preparing choices"},
      {"get_video_draft", "Reading the video composer"},
      {"set_video_draft", "Updating the video composer"},
      {"get_project_context", "Reading the film context"},
      {"propose_video_prompt", "Writing a video prompt card"},
  }};
  for (const auto& [name, text] : texts) {
    if (name == tool) return text;
  }
  return "Working";
}

// The block is handed on as it is, with no key sorting here, and a failure of add_message goes
// straight back to the caller.
Result<std::string> card_row(const db::Tx& tx, std::string_view chat, const json::value& block) {
  return repo::chats::add_message(tx, chat, "card", block);
}

// Arrays keep their element order and only the objects inside them are sorted; strings, numbers,
// booleans and null are left alone.
void sort_keys(json::value& v) {
  if (json::array* a = v.if_array()) {
    for (json::value& e : *a) sort_keys(e);
    return;
  }
  json::object* o = v.if_object();
  if (!o) return;
  std::vector<std::pair<std::string, json::value>> entries;
  entries.reserve(o->size());
  bool ordered = true;
  std::string_view last;
  for (auto& kv : *o) {
    // One key smaller than the one before it is enough to need a rebuild: in {"b":1,"a":2}, "a"
    // after "b" clears the flag and the result is {"a":2,"b":1}.
    if (!entries.empty() && kv.key() < last) ordered = false;
    last = kv.key();
    // The child is sorted before it is moved out, because afterwards the object holds only an
    // emptied value in its place.
    sort_keys(kv.value());
    entries.emplace_back(std::string(kv.key()), std::move(kv.value()));
  }
  if (ordered) {
    // Moved out above: put them back where they were.
    std::size_t i = 0;
    // The object hasn't been changed since the first loop, so it is walked in the same order and
    // entry i belongs to the i-th key.
    for (auto& kv : *o) kv.value() = std::move(entries[i++].second);
    return;
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Using the same storage as the old object lets the final move assignment take over the memory
  // instead of copying the elements.
  json::object sorted(o->storage());
  sorted.reserve(entries.size());
  for (auto& [key, value] : entries) sorted.emplace(key, std::move(value));
  *o = std::move(sorted);
}

}  // namespace quorvella_core::film

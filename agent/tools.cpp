/*
 * Holds the fixed data the assistant works from: the film tools with their schemas, the system
 * prompt and the models with their prices. The tools are written as one JSON text, which is parsed
 * on first use and kept for the rest of the program; the models are a static table built the same
 * way. Lookups, the grouped JSON list and the cost estimate all read these two tables, so a tool
 * or model added there shows up in each of them. Nothing changes the tables after they are built.
 */
#include "agent/tools.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace quorvella_agent {

namespace json = boost::json;

namespace {

// The schemas name only what the tools read; the program checks every argument again.
constexpr std::string_view tool_table = R"([
{"name":"list_runs","description":"List the film's recent picture runs with their pictures, newest first.",
 "parameters":{"type":"object","properties":{"limit":{"type":"integer","description":"How many runs, at most."}}}},
{"name":"read_file","description":"Read a document of the film as text.",
 "parameters":{"type":"object","properties":{"file_id":{"type":"string","description":"The document's id (see list_files)."},
  "from_page":{"type":"integer"},"to_page":{"type":"integer"}},"required":["file_id"]}},
{"name":"view_file","description":"Look at a picture document of the film.",
 "parameters":{"type":"object","properties":{"file_id":{"type":"string"}},"required":["file_id"]}},
{"name":"list_files","description":"List the film's documents.","parameters":{"type":"object","properties":{}}},
{"name":"view_images","description":"Look at up to 8 pictures of the film.",
 "parameters":{"type":"object","properties":{"image_ids":{"type":"array","items":{"type":"string"},"description":"1 to 8 picture ids."}},"required":["image_ids"]}},
{"name":"list_assets","description":"List the film's library: kinds, assets, their variants and reference sources.",
 "parameters":{"type":"object","properties":{}}},
{"name":"list_scenes","description":"List the film's scenes.","parameters":{"type":"object","properties":{}}},
{"name":"read_canvas","description":"Read a scene's canvas, or the film's when no scene is named.",
 "parameters":{"type":"object","properties":{"scene_code":{"type":"string"}}}},
{"name":"search_chats","description":"Search the film's earlier chats.",
 "parameters":{"type":"object","properties":{"query":{"type":"string"}}}},
{"name":"get_generator","description":"Read the operator's picture composer: prompt, model, settings, references and revision.",
 "parameters":{"type":"object","properties":{}}},
{"name":"get_project_context","description":"Read the film's Brief.","parameters":{"type":"object","properties":{}}},
{"name":"view_video","description":"Look at frames of a video.",
 "parameters":{"type":"object","properties":{"video_id":{"type":"string","description":"The video (see list_videos)."},
  "times":{"type":"array","items":{"type":"number"},"description":"Moments in seconds."},
  "marks":{"type":"boolean","description":"The video's marks."},
  "frames":{"type":"integer","description":"How many evenly spaced frames; 4 by default."}},"required":["video_id"]}},
{"name":"scene_cast","description":"The library items a scene's shots mention, with their reference sources.",
 "parameters":{"type":"object","properties":{"scene_code":{"type":"string"},"shots":{"type":"array","items":{"type":"string"}}}}},
{"name":"list_videos","description":"List a scene's videos and their notes.",
 "parameters":{"type":"object","properties":{"scene_code":{"type":"string"},"liked_only":{"type":"boolean"}}}},
{"name":"get_video_draft","description":"Read the film's video draft and its revision.","parameters":{"type":"object","properties":{}}},
{"name":"like_image","description":"Like or unlike a picture.",
 "parameters":{"type":"object","properties":{"image_id":{"type":"string"},"liked":{"type":"boolean"}},"required":["image_id"]}},
{"name":"propose_prompt","description":"Show the operator a picture prompt card they can use.",
 "parameters":{"type":"object","properties":{"prompt":{"type":"string"},"note":{"type":"string"},"model_id":{"type":"string"},
  "aspect":{"type":"string"},"count":{"type":"integer"},"resolution":{"type":"string"},
  "references":{"type":"array","items":{"type":"string"}},"require_focus":{"type":"boolean"}},"required":["prompt"]}},
{"name":"present_options","description":"Ask the operator to choose between 2 to 6 options.",
 "parameters":{"type":"object","properties":{"question":{"type":"string"},"options":{"type":"array","items":{"type":"string"}},
  "allow_custom":{"type":"boolean"}},"required":["question","options"]}},
{"name":"add_reference","description":"Attach a library variant or a picture to the composer as a reference.",
 "parameters":{"type":"object","properties":{"variant_id":{"type":"string"},"image_id":{"type":"string"},
  "revision":{"type":"integer","description":"The revision read with get_generator."}},"required":["revision"]}},
{"name":"set_generator","description":"Change the operator's picture composer.",
 "parameters":{"type":"object","properties":{"revision":{"type":"integer"},"prompt":{"type":"string"},"model_id":{"type":"string"},
  "aspect":{"type":"string"},"count":{"type":"integer"},"resolution":{"type":"string"},
  "references":{"type":"array","items":{"type":"string"}}},"required":["revision"]}},
{"name":"generate","description":"Make pictures with the composer's settings; runs within the operator's limits or asks them on a card.",
 "parameters":{"type":"object","properties":{"revision":{"type":"integer"},"prompt":{"type":"string"},
  "settings":{"type":"object","description":"model_id, aspect, count, resolution, references."}}}},
{"name":"add_note","description":"Write a note on a picture's or a scene's canvas.",
 "parameters":{"type":"object","properties":{"text":{"type":"string"},"image_id":{"type":"string"},"scene_code":{"type":"string"}},"required":["text"]}},
{"name":"propose_video_prompt","description":"Show the operator a video prompt card.",
 "parameters":{"type":"object","properties":{"prompt":{"type":"string"},"note":{"type":"string"},"scene_code":{"type":"string"},
  "model_id":{"type":"string"},"duration":{"type":"integer"},"resolution":{"type":"string"},"start_image_id":{"type":"string"},
  "end_image_id":{"type":"string"},"references":{"type":"array","items":{"type":"string"}},"sound":{"type":"boolean"}},"required":["prompt"]}},
{"name":"set_video_draft","description":"Change the film's video draft.",
 "parameters":{"type":"object","properties":{"revision":{"type":"integer"},"prompt":{"type":"string"},"model_id":{"type":"string"},
  "duration":{"type":"integer"},"resolution":{"type":"string"},"start_image_id":{"type":"string"},"end_image_id":{"type":"string"},
  "references":{"type":"array","items":{"type":"string"}},"sound":{"type":"boolean"}},"required":["revision"]}},
{"name":"lock_image","description":"Make a picture the locked look of a library asset or variant.",
 "parameters":{"type":"object","properties":{"image_id":{"type":"string"},"asset":{"type":"string"},"variant":{"type":"string"}},"required":["image_id","asset"]}},
{"name":"add_variants","description":"Add variants to a library asset.",
 "parameters":{"type":"object","properties":{"asset":{"type":"string"},"names":{"type":"array","items":{"type":"string"}}},"required":["asset","names"]}},
{"name":"update_brief","description":"Replace the film's Brief with a whole new Markdown text.",
 "parameters":{"type":"object","properties":{"text":{"type":"string"},"note":{"type":"string"}},"required":["text"]}},
{"name":"create_assets","description":"Create library assets.",
 "parameters":{"type":"object","properties":{"items":{"type":"array","items":{"type":"object","properties":{"kind":{"type":"string"},
  "name":{"type":"string"},"variants":{"type":"array","items":{"type":"string"}}},"required":["kind","name"]}}},"required":["items"]}},
{"name":"create_scenes","description":"Create scenes.",
 "parameters":{"type":"object","properties":{"items":{"type":"array","items":{"type":"object","properties":{"code":{"type":"string"},
  "title":{"type":"string"}},"required":["code","title"]}}},"required":["items"]}}
])";

// Turns the JSON text into specs in the order of the text. The parameters stay a JSON value, so a
// schema can be nested to any depth without a change here.
std::vector<ToolSpec> read_tools() {
  std::vector<ToolSpec> out;
  // This form of parse throws on bad JSON, and `at` below throws when an entry lacks its name,
  // description or parameters. A slip in the table therefore shows at the first use of
  // film_tools(), not when the program is built.
  const json::value table = json::parse(tool_table);
  for (const auto& v : table.as_array()) {
    const auto& o = v.as_object();
    out.push_back({std::string(o.at("name").as_string()), std::string(o.at("description").as_string()),
                   o.at("parameters")});
  }
  return out;
}

}  // namespace

const std::vector<ToolSpec>& film_tools() {
  // Initialised once, on the first call, even when several threads arrive together. The reference
  // handed out stays valid until the program ends, so callers may keep it or pointers into it.
  static const std::vector<ToolSpec> tools = read_tools();
  return tools;
}

// Compares exactly, with case: "view_file" is a film tool, while "View_File" and an empty name are
// not. The answer comes from the same list that film_tools() gives out, so the two can't disagree.
bool is_film_tool(std::string_view name) {
  for (const auto& t : film_tools()) {
    if (t.name == name) return true;
  }
  return false;
}

// The tools themselves aren't listed here; the text only speaks of them. What it says of revisions
// has to agree with the schemas above, where add_reference, set_generator and set_video_draft
// require a "revision" and generate accepts one.
std::string system_prompt(const json::value& capabilities) {
  // The first argument is a format string, so a literal brace added to the prompt must be doubled.
  // The braces in the serialized capabilities need no care, because they come in as an argument
  // and aren't read as format.
  return fmt::format(
      "You are the assistant inside Quorvella, a program for planning films as storyboards of generated pictures "
      "and videos. You work with the operator on one film through the film tools: read before you write, pass the "
      "revision you read to the tools that ask for it, and end your turn once a card waits for the operator.\n\n"
      "Each message of the operator comes with a turn context (JSON): the Brief when it changed, notes, the screen "
      "they are on, and what they attached.\n\n"
      "The film's models and their capabilities (JSON):\n{}",
      json::serialize(capabilities));
}

// Provider and id together identify a row, and the provider must be a name that provider() knows,
// or a client for the model can't be made. The order of the rows matters too, as models_value()
// keeps it.
const std::vector<Model>& models() {
  // A row gives provider, id, label, context window in tokens, and the prices in US dollars for a
  // million input and a million output tokens.
  static const std::vector<Model> table = {
      {"anthropic", "claude-fable-5-1", "Claude Fable 5.1", 200000, 3.0, 15.0},
      {"anthropic", "claude-haiku-4-5", "Claude Haiku 4.5", 200000, 1.0, 5.0},
      {"openai", "gpt-4.1", "GPT-4.1", 1047576, 2.0, 8.0},
      {"openai", "gpt-4.1-mini", "GPT-4.1 mini", 1047576, 0.4, 1.6},
      {"google", "gemini-2.5-pro", "Gemini 2.5 Pro", 1048576, 1.25, 10.0},
      {"google", "gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 1048576, 0.1, 0.4},
      {"openrouter", "anthropic/claude-fable-5.1", "Claude Fable 5.1 (OpenRouter)", 200000, 3.0, 15.0},
      {"openrouter", "anthropic/claude-haiku-4.5", "Claude Haiku 4.5 (OpenRouter)", 200000, 1.0, 5.0},
  };
  return table;
}

// Both parts must match, so a known id under another provider gives none. The row is returned as a
// copy, which the caller may keep or change without touching the table.
std::optional<Model> model(std::string_view provider, std::string_view id) {
  for (const auto& m : models()) {
    if (m.provider == provider && m.id == id) return m;
  }
  return std::nullopt;
}

// Groups the flat table by provider: the eight rows give four objects with two models each, in the
// order anthropic, openai, google, openrouter, which is the order of each provider's first row.
json::value models_value() {
  json::array out;
  for (const auto& m : models()) {
    // Looked up anew for each row, because push_back on `out` can move its elements and leave an
    // older pointer dangling.
    json::object* entry = nullptr;
    for (auto& e : out) {
      // Searches all the groups and not just the last one, so the rows of a provider needn't stand
      // together in the table.
      if (e.as_object().at("provider").as_string() == m.provider) entry = &e.as_object();
    }
    if (entry == nullptr) {
      out.push_back(json::object{{"provider", m.provider}, {"models", json::array{}}});
      // Taken after the push_back, from the element's final place in the array. The new group
      // already has an empty "models" array, which the `at` below depends on.
      entry = &out.back().as_object();
    }
    entry->at("models").as_array().push_back(json::object{{"contextWindow", m.context},
                                                          {"id", m.id},
                                                          {"inputUsdPerMTok", m.input_usd},
                                                          {"label", m.label},
                                                          {"outputUsdPerMTok", m.output_usd}});
  }
  return out;
}

// Prices are for a million tokens, hence the division. For claude-haiku-4-5 from anthropic,
// 200,000 input and 10,000 output tokens give (200,000 * 1.0 + 10,000 * 5.0) / 1e6 = 0.25 dollars.
double estimated_usd(std::string_view provider, std::string_view id, Usage usage) {
  auto m = model(provider, id);
  // A model outside the table costs 0, so a result of 0 can mean an unknown price as well as no
  // usage.
  if (!m) return 0;
  return (static_cast<double>(usage.input) * m->input_usd + static_cast<double>(usage.output) * m->output_usd) / 1e6;
}

}  // namespace quorvella_agent

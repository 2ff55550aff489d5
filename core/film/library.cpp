// The library and Brief tools: scenes, assets and variants made, a look locked and the Brief
// rewritten, each shown on one card with the data its Undo needs. Only a development chat of a
// person with Development access changes anything; elsewhere a refusal card is posted.
#include <algorithm>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/context/file.hpp"
#include "core/context/versions.hpp"
#include "core/db/tx.hpp"
#include "core/film/args.hpp"
#include "core/film/film.hpp"
#include "core/film/queued.hpp"
#include "core/film/results.hpp"
#include "core/film/summary.hpp"
#include "core/film/tools.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/images.hpp"
#include "core/repo/scenes.hpp"

namespace quorvella_core::film {

namespace json = boost::json;
namespace ev = hub::events;
namespace unicode = quorvella_base::unicode;

namespace {

// What a unit of work that makes library entries made: the ones there already, the new ids, the card.
struct Made {
  std::vector<std::string> already;
  std::vector<std::string> ids;
  std::optional<std::string> card;
};

constexpr std::string_view normal_chat_text =
    "This is a normal chat: it can't change the library or the Brief. The operator now has a card to do it in a "
    "development chat. Say so in one short sentence and end your turn.";
constexpr std::string_view no_access_text =
    "The operator doesn't have Development access, so the library and the Brief can't change from here. Say so in "
    "one short sentence and end your turn.";
constexpr std::string_view assets_note =
    "Shown to the operator as one card with Undo. The folders are empty; frames generated in their tabs land there.";
constexpr std::string_view brief_updated_text =
    "The Brief is updated; every chat gets it from its next message. The operator has Undo on a card.";

bool blank_arg(std::string_view s) { return unicode::trim(s).empty(); }

// Changes only A to Z. Bytes of multi-byte UTF-8 characters pass unchanged, so "É" and "é" stay
// different.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first, so std::equal never reads past the end of b.
bool same_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

// A refusal of the repository that leaves the item as already there.
bool already_exists(const Error& e) {
  // This depends on the wording of the repository's message. If that text changes, an entry that
  // is already there fails the whole call instead of being listed under already_there.
  const std::string* text = e.text();
  return e.is(Error::Kind::Rejected) && text && text->find("already exists") != std::string::npos;
}

// A value that args::text can't give becomes empty text, leaving it to the repository or the kind
// lookup to accept or refuse it.
std::string member(const json::value& item, std::string_view key) { return args::text(item, key).value_or(""); }

// Missing, not an array and empty all give null, so the callers answer each with the same hint on
// what to pass. The pointer leads into the call's arguments and is good only while they live.
const json::array* items_of(const json::value& a) {
  const json::value* items = args::arg(a, "items");
  if (!items || !items->is_array() || items->get_array().empty()) return nullptr;
  return &items->get_array();
}

json::value ids_json(std::span<const std::string> ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

// Builds the common shape of a library_change card. The keys needn't be added in a final order,
// because card_in sorts the block before it is stored; lock_image relies on that to add one more
// key afterwards.
json::object change_card(std::string title, json::value groups, const std::optional<std::string>& open,
                         json::value undo) {
  json::object card;
  card.emplace("groups", std::move(groups));
  card.emplace("kind", "library_change");
  card.emplace("open", open ? json::value(*open) : json::value(nullptr));
  card.emplace("title", std::move(title));
  card.emplace("undo", std::move(undo));
  return card;
}

json::value delete_undo(std::span<const std::string> folders) {
  return json::object{{"delete_folders", ids_json(folders)}};
}

// A change made: the result, the events to send after the commit and the card, if one was written.
struct Done {
  // library_write sends the events and announces the card only when it gets a Done, so a failed
  // change that returns an error tells the page nothing through this path.
  json::value result;
  std::vector<hub::AppEvent> events;
  std::optional<std::string> card;
};

// Carries out one library_write call. It holds references and views to the film, the chat and the
// arguments, so it must not outlive that call. Each method checks its arguments, makes the change
// and returns a Done; apart from update_brief, they leave the sending of events to library_write.
class Library {
 public:
  Library(const Film& film, std::string_view project, const repo::chats::Chat& chat, const json::value& a)
      : f_(film), db_(film.db()), project_(project), chat_(chat), a_(a) {}

  Result<Done> create_scenes() const;
  Result<Done> create_assets() const;
  Result<Done> add_variants() const;
  Result<Done> lock_image() const;
  Result<Done> update_brief() const;

 private:
  // The card in the unit of work, when there is one to write.
  Result<std::optional<std::string>> card_in(const db::Tx& tx, json::object card) const {
    // The row is written through the caller's tx, so the card and the change it describes are
    // stored together. The id returned is what library_write later announces.
    json::value block = std::move(card);
    sort_keys(block);
    BOOST_OUTCOME_TRY(auto id, card_row(tx, chat_.id, block));
    return std::optional<std::string>(std::move(id));
  }
  hub::AppEvent scenes() const { return ev::ScenesChanged{std::string(project_)}; }
  hub::AppEvent assets() const { return ev::AssetsChanged{std::string(project_)}; }

  const Film& f_;
  const db::Db& db_;
  std::string_view project_;
  const repo::chats::Chat& chat_;
  const json::value& a_;
};

// Creates the scenes in one unit of work and skips those already there. If items name 010 and 020
// and 010 exists, the result has already_there ["010"] and created 1, and the card is titled
// "Added 1 scene".
Result<Done> Library::create_scenes() const {
  const json::array* items = items_of(a_);
  if (!items) return Error::rejected("pass items: [{code, title}]");
  BOOST_OUTCOME_TRY(Made made, db_.atomic([&](db::Tx& tx) -> Result<Made> {
    Made m;
    std::vector<std::string> lines;
    for (const json::value& item : *items) {
      const std::string code = member(item, "code");
      Result<models::Scene> scene = repo::scenes::create_scene(tx, project_, code, member(item, "title"));
      if (!scene) {
        // Only a duplicate is passed over. Another error leaves the unit of work, so the scenes
        // made earlier in the list aren't kept either.
        if (!already_exists(scene.error())) return std::move(scene).error();
        m.already.push_back(code);
        continue;
      }
      const models::Scene& s = scene.value();
      lines.push_back(s.title.empty() ? s.code : fmt::format("{} {}", s.code, s.title));
      m.ids.push_back(s.id);
    }
    // When every item was there already there is nothing to undo, so no card is written and m.card
    // stays empty.
    if (!m.ids.empty()) {
      summary::Groups groups;
      for (auto& line : lines) groups.add("Scenes", std::move(line));
      const std::size_t n = m.ids.size();
      // Undo lists only the ids made by this call, so it never names a scene that existed before.
      // The front id is the one the card opens, which is why ids must not be empty here.
      BOOST_OUTCOME_TRY(m.card, card_in(tx, change_card(fmt::format("Added {} scene{}", n, n == 1 ? "" : "s"),
                                                        groups.to_json(), m.ids.front(), delete_undo(m.ids))));
    }
    return m;
  }));
  json::object out;
  out.emplace("already_there", ids_json(made.already));
  out.emplace("created", made.ids.size());
  return Done{json_result(std::move(out)), {scenes()}, std::move(made.card)};
}

// Creates assets, each with its variants, in the folder of its kind. The kind folders are read
// once before the unit of work, and the pointers kind_folder returns lead into that list, so it
// must stay unchanged while the items are processed.
Result<Done> Library::create_assets() const {
  const json::array* items = items_of(a_);
  if (!items) return Error::rejected("pass items: [{kind, name, variants?}]");
  BOOST_OUTCOME_TRY(auto folders, repo::scenes::list_scenes(db_, project_));
  const auto kind_folder = [&](std::string_view kind) -> const models::Scene* {
    for (const auto& folder : folders) {
      if (!summary::is_asset_kind(folder)) continue;
      std::string_view bare = folder.code;
      while (bare.ends_with('s')) bare.remove_suffix(1);
      // A kind may be given as the folder's kind, its code, or the code without its trailing s, in
      // whatever ASCII case. With the code "Characters", "character" matches through bare. The
      // first folder that matches wins.
      if (same_ascii(kind, folder.kind) || same_ascii(kind, folder.code) || same_ascii(kind, bare)) return &folder;
    }
    return nullptr;
  };
  BOOST_OUTCOME_TRY(Made made, db_.atomic([&](db::Tx& tx) -> Result<Made> {
    Made m;
    summary::Groups groups;
    for (const json::value& item : *items) {
      const std::string kind = member(item, "kind");
      const models::Scene* folder = kind_folder(kind);
      if (!folder) {
        // One unknown kind refuses the whole call, including the items before it. The message
        // lists the valid codes so that the model can correct the call.
        return Error::rejected(
            fmt::format("No kind called {}. Kinds: {}", kind, fmt::join(summary::kind_codes(folders), ", ")));
      }
      const std::string name(unicode::trim(member(item, "name")));
      Result<std::string> asset = repo::assets::create_asset(tx, project_, folder->id, name);
      if (!asset) {
        if (!already_exists(asset.error())) return std::move(asset).error();
        // An asset already there is left as it is: the continue also skips the variants listed for
        // it, which add_variants can add instead.
        m.already.push_back(name);
        continue;
      }
      m.ids.push_back(asset.value());
      const std::vector<std::string> variants = summary::texts(item, "variants");
      for (const auto& v : variants) {
        // Here a variant that can't be made fails the whole call, even when it is a duplicate;
        // only the asset itself is allowed to exist already.
        BOOST_OUTCOME_TRY(repo::assets::create_variant(tx, project_, asset.value(), v));
      }
      groups.add(folder->code, summary::asset_line(name, variants));
    }
    if (!m.ids.empty()) {
      // The lookup goes through tx because the folders just made aren't committed yet.
      BOOST_OUTCOME_TRY(auto undo, summary::undo_folders(tx, m.ids));
      BOOST_OUTCOME_TRY(m.card, card_in(tx, change_card("Added to the library", groups.to_json(), m.ids.front(),
                                                        delete_undo(undo))));
    }
    return m;
  }));
  json::object out;
  out.emplace("already_there", ids_json(made.already));
  out.emplace("created", made.ids.size());
  out.emplace("note", assets_note);
  return Done{json_result(std::move(out)), {scenes(), assets()}, std::move(made.card)};
}

// Adds variants to one existing asset. Unlike create_scenes, it skips no duplicates: the first
// name that fails ends the call, and none of the names is added.
Result<Done> Library::add_variants() const {
  BOOST_OUTCOME_TRY(auto asset, f_.find_asset(project_, args::text(a_, "asset").value_or("")));
  const std::vector<std::string> names = summary::texts(a_, "names");
  if (names.empty()) return Error::rejected("pass names: [\"Young\", \"Old\"]");
  struct Variants {
    std::vector<std::string> ids;
    bool composer = false;
    std::optional<std::string> card;
  };
  BOOST_OUTCOME_TRY(Variants made, db_.atomic([&](db::Tx& tx) -> Result<Variants> {
    Variants m;
    for (const auto& name : names) {
      BOOST_OUTCOME_TRY(auto v, repo::assets::create_variant(tx, project_, asset.id, name));
      m.ids.push_back(std::move(v.id));
      // One variant with rewritten set is enough to add GeneratorChanged, which then goes out
      // before the scene and asset events.
      m.composer = m.composer || v.rewritten;
    }
    summary::Groups groups;
    for (const auto& name : names) groups.add(asset.name, name);
    // The names were checked not to be empty and each has given an id, so there is a front id to
    // open.
    BOOST_OUTCOME_TRY(m.card, card_in(tx, change_card(fmt::format("{}: new variant{}", asset.name,
                                                                  names.size() == 1 ? "" : "s"),
                                                      groups.to_json(), m.ids.front(), delete_undo(m.ids))));
    return m;
  }));
  std::vector<hub::AppEvent> events;
  if (made.composer) events.emplace_back(ev::GeneratorChanged{std::string(project_)});
  events.push_back(scenes());
  events.push_back(assets());
  json::object out;
  out.emplace("ok", true);
  out.emplace("variants", ids_json(made.ids));
  return Done{json_result(std::move(out)), std::move(events), std::move(made.card)};
}

// Locks a picture as the look of an asset or of one of its variants. The folder to lock is settled
// first, then the label for the card, and only then does the unit of work begin.
Result<Done> Library::lock_image() const {
  const std::optional<std::string> image = args::text(a_, "image_id");
  if (!image) return Error::rejected("pass image_id");
  BOOST_OUTCOME_TRY(auto asset, f_.find_asset(project_, args::text(a_, "asset").value_or("")));
  const std::optional<std::string> variant = args::text(a_, "variant");
  std::string folder = asset.id;
  // A blank variant counts as not given. The asset's own folder is then used, unless the asset has
  // variants, in which case the call is refused below.
  if (variant && !blank_arg(*variant)) {
    const std::string_view wanted = unicode::trim(*variant);
    auto it = std::find_if(asset.variants.begin(), asset.variants.end(),
                           [&](const auto& v) { return same_ascii(v.name, wanted); });
    // The entry standing for an asset without variants has no name, so it never matches.
    if (it == asset.variants.end()) {
      return Error::rejected(fmt::format("{} has no variant {}; add it with add_variants", asset.name, *variant));
    }
    folder = it->id;
  } else if (asset.has_variants) {
    // Without a variant the choice would be a guess, so the names are listed: an asset Mia with
    // Coat and Young answers "Mia has variants (Coat, Young); say which".
    return Error::rejected(fmt::format("{} has variants ({}); say which", asset.name,
                                       fmt::join(summary::variant_names(asset), ", ")));
  }
  // The asset's name stands when no entry has the chosen folder's id; otherwise that entry's label
  // replaces it.
  std::string label = asset.name;
  for (const auto& v : asset.variants) {
    if (v.id == folder) label = v.label;
  }
  std::string shown;
  // Puts spaces around each middle dot for the card's title. For "Mia·Coat" in UTF-8 the dot is at
  // 3 and takes two bytes, so the next search starts at 5 and shown ends as "Mia · Coat". Without
  // a dot the first pass copies the whole label and stops. The tool result keeps the unspaced
  // label.
  for (std::size_t at = 0;;) {
    const std::size_t dot = label.find("\u00b7", at);
    shown += label.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (dot == std::string::npos) break;
    shown += " \u00b7 ";
    at = dot + std::string_view("\u00b7").size();
  }
  BOOST_OUTCOME_TRY(std::optional<std::string> card, db_.atomic([&](db::Tx& tx) -> Result<std::optional<std::string>> {
    // The old lock must be read before the new one is written, or Undo would get the new picture
    // as the previous one. A null previous records that no lock was stored.
    BOOST_OUTCOME_TRY(auto previous, repo::images::stored_lock(tx, project_, folder));
    BOOST_OUTCOME_TRY(repo::assets::lock_image(tx, project_, folder, *image));
    json::object lock;
    lock.emplace("folder", folder);
    lock.emplace("previous", previous ? json::value(*previous) : json::value(nullptr));
    json::object block = change_card("Locked " + shown, json::array(), folder, json::object{{"lock", std::move(lock)}});
    block.emplace("image_id", *image);
    return card_in(tx, std::move(block));
  }));
  json::object out;
  out.emplace("label", label);
  out.emplace("ok", true);
  // The source is built from the locked folder, so an asset without variants gets the "var:"
  // prefix on its own id as well.
  out.emplace("source", "var:" + folder);
  return Done{json_result(std::move(out)), {assets(), scenes()}, std::move(card)};
}

// Replaces the whole Brief with the given text. The save comes first and the card after it as a
// separate step, so this method doesn't go through card_in as the others do.
Result<Done> Library::update_brief() const {
  const std::optional<std::string> text = args::text(a_, "text");
  if (!text || blank_arg(*text)) return Error::rejected("pass the whole new Brief as text (markdown)");
  const std::optional<std::string> note = args::text(a_, "note");
  // The version's author is the chat's title, or a general phrase when the chat has none.
  const std::string author = chat_.title.empty() ? std::string("a development chat") : chat_.title;
  BOOST_OUTCOME_TRY(auto saved, context::save_brief_version(db_, project_, *text, author, note, std::nullopt));
  // Sent here and not through Done: if the card below fails, library_write returns the error
  // without sending events, and the page would not hear of a Brief that has already changed.
  f_.hub().send(ev::ProjectContextChanged{std::string(project_)});
  json::value card = json::object{{"kind", "brief_updated"},
                                  {"note", note ? json::value(*note) : json::value(nullptr)},
                                  {"undo", json::object{{"brief", true}, {"version", saved.second}}}};
  sort_keys(card);
  // The Brief is saved by now; a card that can't be written still fails the call, which the
  // model hears.
  BOOST_OUTCOME_TRY(f_.card(project_, chat_.id, card));
  // Film::card has already announced the message, so no card id is handed back; with one,
  // library_write would announce it a second time.
  return Done{text_result(brief_updated_text), {}, std::nullopt};
}

}  // namespace

// Checks the chat and the access, runs the one matching Library method, then sends its events and
// announces its card. The chat is loaded first because both the check and the Brief's author name
// need it.
Result<json::value> Film::library_write(std::string_view project, std::string_view chat, std::string_view tool,
                                        const json::value& a) const {
  BOOST_OUTCOME_TRY(auto conversation, repo::chats::get_chat(db_, chat));
  BOOST_OUTCOME_TRY(const bool development, context::has_development(db_, project));
  // Both conditions must hold. A normal chat with access gets normal_chat_text; without access the
  // answer is no_access_text, whatever the chat's kind.
  if (conversation.kind != "development" || !development) {
    // The card keeps the tool and its full arguments, so the request refused here isn't lost and
    // can be taken up from the card.
    json::value block = json::object{{"access", development},
                                     {"kind", "library_refused"},
                                     {"request", a},
                                     {"summary", write_summary(tool, a)},
                                     {"tool", tool}};
    sort_keys(block);
    BOOST_OUTCOME_TRY(card(project, chat, block));
    return text_result(development ? normal_chat_text : no_access_text, true);
  }
  const Library library(*this, project, conversation, a);
  // Starts out as the refusal, so a tool name that matches none of the branches falls through to
  // the error return.
  Result<Done> done = Error::rejected(fmt::format("unknown tool {}", tool));
  if (tool == "create_scenes") {
    done = library.create_scenes();
  } else if (tool == "create_assets") {
    done = library.create_assets();
  } else if (tool == "add_variants") {
    done = library.add_variants();
  } else if (tool == "lock_image") {
    done = library.lock_image();
  } else if (tool == "update_brief") {
    done = library.update_brief();
  }
  if (!done) return std::move(done).error();
  // Sent only after the unit of work has ended, so whoever reads the film again on an event finds
  // the change stored. The events go before the card's announcement.
  for (auto& e : done.value().events) hub_.send(std::move(e));
  announce(project, chat, done.value().card);
  return std::move(done.value().result);
}

}  // namespace quorvella_core::film

namespace quorvella_core::film::tools {

// Puts the blocking work on the film's write queue, so it runs one at a time with the other queued
// writes. The job captures f and call by reference, so the caller must keep both alive until the
// task completes.
ToolTask library_write(const Film& f, const Call& call) {
  auto job = [&]() -> Result<json::value> {
    return f.library_write(call.scope.project, call.scope.chat, call.operation, call.args);
  };
  co_return co_await queued(f.writes(), job);
}

}  // namespace quorvella_core::film::tools

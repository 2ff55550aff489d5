/*
 * Checks the table descriptions of quorvella_schema against one another and against lists written
 * out here. Tables are looked up by exact name through synced, columns and parents, and an unknown
 * name gives nullptr or an empty range. One test walks qs::tables() and proves that the key,
 * local, typed and parent columns of an entry exist in its table. Others pin table order, column
 * counts, keys, scopes and parent links, so a change of the schema has to be repeated here. The
 * last ones cover the columns that hold parts of file paths and the validators for their text.
 */
#include "schema/registry.hpp"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

namespace qs = quorvella_schema;
using qs::ColumnKind;
using qs::Part;

// Compares whole names with case, and answers false for an unknown table, as that has no columns.
bool has_column(std::string_view table, std::string_view column) {
  for (const qs::ColumnDef& c : qs::columns(table)) {
    if (c.name == column) return true;
  }
  return false;
}

// Puts a composite key into one comparable string, such as "run_id,position". The order of the
// columns is thereby part of the comparison.
std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view n : names) out += (out.empty() ? "" : ",") + std::string(n);
  return out;
}

TEST(Registry, TablesInOrderWithTheirColumnCounts) {
  // Position matters as well as content: entry i here is compared with entry i of the registry. A
  // column added to a table must be counted here too.
  const std::pair<std::string_view, std::size_t> expected[] = {
      {"projects", 13},
      {"scenes", 16},
      {"runs", 34},
      {"run_references", 6},
      {"images", 15},
      {"uploads", 10},
      {"project_files", 14},
      {"brief_versions", 9},
      {"canvases", 7},
      {"canvas_nodes", 21},
      {"notes", 15},
      {"videos", 21},
      {"video_marks", 9},
      {"video_notes", 12},
      {"generator_state", 10},
      {"video_generator_state", 5},
      {"conversations", 10},
      {"messages", 8},
      {"chat_turns", 8},
      {"chat_steps", 11},
      {"canvas_views", 3},
      {"user_settings", 3},
      {"notifications", 17},
  };
  // Stops on a different size, since the loop would otherwise index past the end of a shorter
  // registry.
  ASSERT_EQ(qs::tables().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto [name, count] = expected[i];
    EXPECT_EQ(qs::tables()[i].name, name);
    const qs::Synced* entry = qs::synced(name);
    ASSERT_NE(entry, nullptr) << name;
    // Compares addresses: the lookup hands out the registry's own entry, not a copy of it.
    EXPECT_EQ(entry, &qs::tables()[i]) << name;
    EXPECT_EQ(qs::columns(name).size(), count) << name;
  }
}

TEST(Registry, OtherNamesAreNotSynced) {
  // Near misses: another case, a trailing space, a shortened name ("run") and a lengthened one
  // ("notifications_banner") must all find nothing.
  for (std::string_view name : {"Projects", "sync_outbox", "", "projects ", "run", "legacy_paths", "live_scenes",
                                "notifications_banner", "settings"}) {
    EXPECT_EQ(qs::synced(name), nullptr) << name;
    EXPECT_TRUE(qs::columns(name).empty()) << name;
    EXPECT_TRUE(qs::parents(name).empty()) << name;
  }
}

// Every column the registry names exists in its table, with the type its handling needs.
TEST(Registry, EntriesNameOnlyColumnsTheirTablesHave) {
  for (const qs::Synced& t : qs::tables()) {
    std::set<std::string_view> seen;
    for (const qs::ColumnDef& c : qs::columns(t.name)) {
      // insert reports false in second when the name is already in the set, which is how a
      // repeated column is found.
      EXPECT_TRUE(seen.insert(c.name).second) << t.name << "." << c.name << " twice";
      EXPECT_TRUE(c.sql_type == "TEXT" || c.sql_type == "INTEGER" || c.sql_type == "REAL" || c.sql_type == "BLOB")
          << t.name << "." << c.name;
    }
    // An empty key would let the loop below pass without checking anything.
    ASSERT_FALSE(t.key.empty()) << t.name;
    for (std::string_view k : t.key) {
      EXPECT_TRUE(has_column(t.name, k)) << t.name << " key " << k;
      // A column cannot be both part of the key and local.
      EXPECT_FALSE(t.is_local(k)) << t.name << " key " << k;
    }
    for (std::string_view l : t.local) EXPECT_TRUE(has_column(t.name, l)) << t.name << " local " << l;
    for (const qs::TypedColumn& c : t.types) {
      // Must stop the test on a missing column, because def would then be the end iterator and is
      // dereferenced below.
      ASSERT_TRUE(has_column(t.name, c.name)) << t.name << "." << c.name;
      // The two iterators come from separate calls, so columns has to return a view of the same
      // storage each time.
      auto def = std::find_if(qs::columns(t.name).begin(), qs::columns(t.name).end(),
                              [&](const qs::ColumnDef& d) { return d.name == c.name; });
      EXPECT_EQ(def->sql_type, c.kind == ColumnKind::Binary ? "BLOB" : "TEXT") << c.name;
      // Holds in both directions for the typed columns: a name ending in "_json" has to be
      // JsonText, and a JsonText column has to end so.
      EXPECT_EQ(c.name.ends_with("_json"), c.kind == ColumnKind::JsonText) << c.name;
    }
    for (const qs::Parent& p : qs::parents(t.name)) {
      EXPECT_TRUE(has_column(t.name, p.column)) << t.name << "." << p.column;
      // A parent has to be a registered table itself, otherwise the link would lead out of the
      // registry.
      EXPECT_NE(qs::synced(p.table), nullptr) << p.table;
    }
  }
}

TEST(Registry, KeysScopesAndMerging) {
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"projects", "id"},
      {"run_references", "run_id,position"},
      {"generator_state", "project_id,user_id"},
      {"video_generator_state", "project_id,user_id"},
      {"conversations", "id,user_id"},
      {"notifications", "id,user_id"},
      {"canvas_views", "canvas_id,user_id"},
      {"user_settings", "user_id,key"},
  };
  for (auto [table, key] : keys) EXPECT_EQ(joined(qs::synced(table)->key), key) << table;

  // Sets compare by content, whatever the registry order. User scope and lying outside a project
  // are separate facts: canvas_views has User scope and is still in a project, while user_settings
  // has User scope and is not.
  std::set<std::string_view> user, merged, outside_films;
  for (const qs::Synced& t : qs::tables()) {
    if (t.scope == qs::Scope::User) user.insert(t.name);
    if (t.coalesces()) merged.insert(t.name);
    if (!t.in_project()) outside_films.insert(t.name);
  }
  EXPECT_EQ(user,
            (std::set<std::string_view>{"generator_state", "video_generator_state", "conversations", "messages",
                                        "chat_turns", "chat_steps", "canvas_views", "user_settings", "notifications"}));
  EXPECT_EQ(merged, (std::set<std::string_view>{"canvas_views", "user_settings"}));
  EXPECT_EQ(outside_films, (std::set<std::string_view>{"user_settings"}));

  // notifications.id is declared NOT NULL; a bare TEXT PRIMARY KEY is reported nullable.
  EXPECT_TRUE(qs::columns("notifications")[0].not_null);
  EXPECT_FALSE(qs::columns("projects")[0].not_null);
}

TEST(Registry, ColumnHandling) {
  const qs::Synced& runs = *qs::synced("runs");
  EXPECT_EQ(runs.type_of("sent_body_json"), ColumnKind::JsonText);
  EXPECT_EQ(runs.type_of("prompt"), ColumnKind::Plain);
  // An unknown column answers Plain instead of failing, so type_of cannot tell whether a column
  // exists.
  EXPECT_EQ(runs.type_of("no_such_column"), ColumnKind::Plain);
  EXPECT_EQ(qs::synced("uploads")->type_of("thumbhash"), ColumnKind::Binary);
  EXPECT_TRUE(runs.is_local("updated_at"));
  EXPECT_FALSE(runs.is_local("created_at"));
  const qs::Synced& projects = *qs::synced("projects");
  for (std::string_view c : {"dir", "context_path", "context_hash", "context_version", "account_id", "role"}) {
    EXPECT_TRUE(projects.is_local(c)) << c;
  }
  EXPECT_FALSE(projects.is_local("workspace_id"));
  EXPECT_TRUE(qs::synced("videos")->local.empty());
}

TEST(Registry, Parents) {
  auto runs = qs::parents("runs");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].column, "frame_of_video_id");
  EXPECT_EQ(runs[0].table, "videos");
  EXPECT_EQ(runs[1].column, "scene_id");
  EXPECT_EQ(runs[1].table, "scenes");
  EXPECT_TRUE(qs::parents("projects").empty());
  EXPECT_TRUE(qs::parents("uploads").empty());

  // Flattening the links to text checks their order too. The first one shows that a table may be
  // its own parent: a note can hang under another note.
  std::string notes;
  for (const qs::Parent& p : qs::parents("notes")) notes += std::string(p.column) + ">" + std::string(p.table) + " ";
  EXPECT_EQ(notes, "parent_id>notes image_id>images node_id>canvas_nodes canvas_id>canvases ");

  // The sum over the whole registry catches a link added to or lost from a table that is not
  // spelled out above.
  std::size_t total = 0;
  for (const qs::Synced& t : qs::tables()) total += qs::parents(t.name).size();
  EXPECT_EQ(total, 24u);
}

TEST(Registry, PathParts) {
  // The answer depends on table and column together: sha256 is a hash in uploads but no path part
  // in project_files, and hash counts in images and videos but not in uploads.
  const std::tuple<std::string_view, std::string_view, std::optional<Part>> cases[] = {
      {"images", "hash", Part::Hash},
      {"uploads", "sha256", Part::Hash},
      {"videos", "hash", Part::Hash},
      {"images", "ext", Part::Ext},
      {"uploads", "ext", Part::Ext},
      {"videos", "ext", Part::Ext},
      {"project_files", "rel_path", Part::Rel},
      {"project_files", "rel_text_path", Part::Rel},
      {"project_files", "rel_thumb_path", Part::Rel},
      {"project_files", "sha256", std::nullopt},
      {"uploads", "hash", std::nullopt},
      {"runs", "hash", std::nullopt},
      {"legacy_paths", "path", std::nullopt},
  };
  for (const auto& [table, column, part] : cases) {
    // Turns the optional into a plain int that gtest can compare and print, with -1 for no part.
    auto kind = [](std::optional<Part> p) { return p ? int(Part::Kind(*p)) : -1; };
    EXPECT_EQ(kind(qs::path_part(table, column)), kind(part)) << table << "." << column;
  }
}

TEST(Validity, HashesExtensionsAndRelativePaths) {
  const std::string hex64(64, 'a');
  // The length is not fixed, as 1, 4 and 64 digits pass, but upper case, a letter beyond f and a
  // trailing space do not.
  const std::pair<std::string_view, bool> hashes[] = {
      {"", false}, {"0", true}, {"ab12", true}, {hex64, true}, {"AB12", false}, {"ab12 ", false}, {"g1", false},
  };
  for (auto [text, ok] : hashes) EXPECT_EQ(qs::valid_hash(text), ok) << "hash '" << text << "'";

  // Five characters pass ("webp5") and six do not ("abcdef"). The dot is not part of the
  // extension.
  const std::pair<std::string_view, bool> exts[] = {
      {"jpeg", true}, {"mp4", true}, {"webp5", true}, {"abcdef", false},
      {"JPG", false}, {"", false},   {".png", false}, {"p_g", false},
  };
  for (auto [text, ok] : exts) EXPECT_EQ(qs::valid_ext(text), ok) << "ext '" << text << "'";

  // Judged by whole components: ".." is refused at the start, in the middle or at the end, while
  // "..." and "..a" are ordinary names. A single dot, a doubled slash and a trailing slash pass; a
  // leading slash does not.
  const std::pair<std::string_view, bool> rels[] = {
      {"files/a.pdf", true}, {"/files/a.pdf", false}, {"../a", false}, {"a/../b", false},
      {"a/..", false},       {"..", false},           {"a/./b", true}, {"a//b", true},
      {"a/...", true},       {"..a/b..", true},       {"", false},     {"a/", true},
  };
  for (auto [text, ok] : rels) EXPECT_EQ(qs::valid_rel(text), ok) << "rel '" << text << "'";
}

TEST(Validity, PartOkTakesTheEmptyValue) {
  // Part::ok accepts the empty text for each kind, although valid_hash, valid_ext and valid_rel
  // refuse it. A caller that needs a value has to check for emptiness itself.
  for (Part p : {Part::Hash, Part::Ext, Part::Rel}) EXPECT_TRUE(p.ok("")) << int(Part::Kind(p));
  EXPECT_TRUE(Part(Part::Hash).ok("ab12"));
  EXPECT_FALSE(Part(Part::Hash).ok("AB12"));
  EXPECT_TRUE(Part(Part::Ext).ok("mp4"));
  EXPECT_FALSE(Part(Part::Ext).ok("MP4"));
  EXPECT_FALSE(Part(Part::Ext).ok("abcdef"));
  EXPECT_TRUE(Part(Part::Rel).ok("files/a.pdf"));
  EXPECT_FALSE(Part(Part::Rel).ok("a/../b"));
  EXPECT_FALSE(Part(Part::Rel).ok("/etc/passwd"));
}

}  // namespace

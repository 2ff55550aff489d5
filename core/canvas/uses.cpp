// Where pictures are used: the places that show them, their notes, a scene's shot covers.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/authors/authors.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/rows.hpp"
#include "core/canvas/summary.hpp"
#include "core/db/db.hpp"
#include "core/db/tx.hpp"
#include "core/models/natural.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/images.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/text.hpp"

namespace quorvella_core::canvas::read {

using model::CanvasNode;
using model::NodeKind;

namespace {

// One showing of a picture, as the query in `use_of` returns it. No `scene_id` means the film's
// own canvas.
struct Card {
  std::string canvas_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> scene_id;
};

}  // namespace

Result<std::string> place_label(const db::Connection& c, const std::optional<std::string>& parent_id) {
  if (!parent_id) return std::string("Canvas");
  BOOST_OUTCOME_TRY(auto parent, rows::load_node(c, *parent_id));
  // A parent that is no longer live reads the same as no parent, so a card left behind still gets
  // a label.
  if (!parent) return std::string("Canvas");
  switch (parent->kind) {
    case NodeKind::group:
      return summary::Tree::name(*parent, "Group");
    case NodeKind::shot: {
      // Numbered among the shots of its own canvas only, as the canvas draws them.
      BOOST_OUTCOME_TRY(auto label, rows::shot_label(c, parent->id));
      if (label) return std::move(*label);
      break;
    }
    // Spelled out instead of left to a default, so a compiler that checks enum switches can point
    // here when a kind is added.
    case NodeKind::card:
    case NodeKind::shots:
      break;
  }
  return std::string("Canvas");
}

Result<std::vector<model::ImageUse>> image_uses(const db::Db& db, std::string_view project_id,
                                                const std::vector<std::string>& image_ids) {
  BOOST_OUTCOME_TRY(auto folders, repo::scenes::list_scenes(db, project_id));
  // Both maps hold views into `folders`, which must stay alive and unchanged while they are in
  // use. The folders are read before the snapshot below opens, so the lookups allow for a scene
  // that is not in the maps.
  std::unordered_map<std::string_view, std::size_t> scene_rank;
  std::unordered_map<std::string_view, std::string_view> code_of;
  for (const models::Scene& s : folders) {
    // The size is taken before the insertion, so the first scene gets 1 and 0 stays free for the
    // film canvas. Assets and variants get a code but no rank.
    if (s.kind == "scene") scene_rank.emplace(s.id, scene_rank.size() + 1);
    code_of.emplace(s.id, s.code);
  }
  const std::size_t last_rank = std::numeric_limits<std::size_t>::max();
  // With scenes A and B listed in that order, the film canvas ranks 0, A 1 and B 2; canvases of
  // any other folder share the last rank.
  auto rank = [&](const model::Place& p) -> std::size_t {
    if (!p.scene_id) return 0;
    auto it = scene_rank.find(*p.scene_id);
    return it != scene_rank.end() ? it->second : last_rank;
  };

  auto use_of = [&](const db::Connection& r, const std::string& id) -> Result<model::ImageUse> {
    // No visibility rule applies here, so a hidden picture of the film is still answered for. The
    // refusal below leaves the loop over the pictures at once, and no partial list is returned.
    BOOST_OUTCOME_TRY(auto ours, r.query_optional<std::int64_t>(
                                     "SELECT 1 FROM images WHERE id = ?1 AND project_id = ?2", id, project_id));
    if (!ours) return Error::rejected("That image isn't in this project");

    model::ImageUse use;
    use.image_id = id;
    BOOST_OUTCOME_TRY(auto cards, repo::read::all(
                                      r,
                                      "SELECT n.canvas_id, n.parent_id, c.scene_id FROM live_canvas_nodes n "
                                      "JOIN live_canvases c ON c.id = n.canvas_id WHERE n.image_id = ?1 AND "
                                      "c.project_id = ?2 ORDER BY n.z, n.id",
                                      [](const db::Row& row) -> Result<Card> {
                                        Card card;
                                        BOOST_OUTCOME_TRY(card.canvas_id, row.get<std::string>(0));
                                        BOOST_OUTCOME_TRY(card.parent_id, row.get<std::optional<std::string>>(1));
                                        BOOST_OUTCOME_TRY(card.scene_id, row.get<std::optional<std::string>>(2));
                                        return card;
                                      },
                                      id, project_id));
    for (Card& card : cards) {
      BOOST_OUTCOME_TRY(auto label, place_label(r, card.parent_id));
      // Places are told apart by canvas and label alone: two cards in the group "Ideas" of one
      // canvas give one place, while the same label on another canvas gives a second.
      const bool listed = std::any_of(use.places.begin(), use.places.end(), [&](const model::Place& p) {
        return p.canvas_id == card.canvas_id && p.label == label;
      });
      if (listed) continue;
      model::Place place;
      place.canvas_id = std::move(card.canvas_id);
      // The code is looked up before `scene_id` is moved into the place below; after the move the
      // card's id could no longer be relied on.
      if (card.scene_id) {
        if (auto it = code_of.find(*card.scene_id); it != code_of.end()) place.scene_code = std::string(it->second);
      }
      place.scene_id = std::move(card.scene_id);
      place.label = std::move(label);
      use.places.push_back(std::move(place));
    }
    // Natural order puts "Shot 2" ahead of "Shot 10". The stable sort leaves places with equal
    // rank and label in the order their cards were read, by `z`, then id.
    std::stable_sort(use.places.begin(), use.places.end(), [&](const model::Place& a, const model::Place& b) {
      const std::size_t ra = rank(a);
      const std::size_t rb = rank(b);
      if (ra != rb) return ra < rb;
      return models::natural_cmp(a.label, b.label) < 0;
    });

    // Replies have a parent and are left out, so an open thread with five replies counts as one
    // note.
    BOOST_OUTCOME_TRY(use.notes, r.query_value<std::int64_t>(
                                     "SELECT COUNT(*) FROM live_notes WHERE image_id = ?1 AND done_at IS NULL AND "
                                     "parent_id IS NULL",
                                     id));
    BOOST_OUTCOME_TRY(auto lockers, repo::runs::first_texts(r,
                                                            "SELECT id FROM live_scenes WHERE project_id = ?1 AND "
                                                            "locked_image_id = ?2 AND kind IN ('asset', 'variant') "
                                                            "ORDER BY created_at, rowid",
                                                            project_id, id));
    for (const std::string& folder : lockers) {
      BOOST_OUTCOME_TRY(auto label, repo::assets::variant_label_conn(r, project_id, folder));
      // A folder for which no label is found is passed over; it does not fail the call.
      if (label) use.locked.push_back(std::move(label->label));
    }
    return use;
  };

  // One snapshot serves all the pictures, so their places, notes and locks describe the same
  // moment. An id given twice is answered twice.
  return db::read_snapshot(db, [&](const db::Connection& r) -> Result<std::vector<model::ImageUse>> {
    std::vector<model::ImageUse> out;
    out.reserve(image_ids.size());
    for (const std::string& id : image_ids) {
      BOOST_OUTCOME_TRY(auto use, use_of(r, id));
      out.push_back(std::move(use));
    }
    return out;
  });
}

Result<std::vector<model::Note>> image_notes(const db::Db& db, std::string_view project_id,
                                             const std::vector<std::string>& image_ids) {
  return db::read_snapshot(db, [&](const db::Connection& r) -> Result<std::vector<model::Note>> {
    std::vector<model::Note> notes;
    // Asked one picture at a time to keep the caller's order, with the oldest note first within
    // each. A picture not of the film simply adds no notes here, where `image_uses` would refuse.
    for (const std::string& id : image_ids) {
      BOOST_OUTCOME_TRY(auto on_picture, repo::read::all(r,
                                                         "SELECT * FROM live_notes WHERE project_id = ?1 AND "
                                                         "image_id = ?2 AND parent_id IS NULL ORDER BY created_at, id",
                                                         rows::note_row, project_id, id));
      std::move(on_picture.begin(), on_picture.end(), std::back_inserter(notes));
    }
    // Read once, on the same snapshot as the notes, then used both to sign these notes and by
    // `threads` for their replies.
    BOOST_OUTCOME_TRY(auto signing, authors::signing(r, project_id));
    for (model::Note& n : notes) n.sign(r, signing);
    BOOST_OUTCOME_TRY(threads(r, notes, signing));
    return notes;
  });
}

Result<std::vector<model::ShotCover>> scene_shot_covers(const db::Db& db, std::string_view project_id,
                                                        std::string_view scene_id) {
  static const std::string pictures_sql =
      "SELECT i.* FROM images_here i WHERE i.id IN (SELECT value FROM "
      "json_each(?1)) AND " +
      repo::rules::visible("i");
  return db::read_snapshot(db, [&](const db::Connection& r) -> Result<std::vector<model::ShotCover>> {
    std::vector<model::ShotCover> out;
    BOOST_OUTCOME_TRY(
        auto canvas, r.query_optional<std::string>(
                         "SELECT id FROM live_canvases WHERE project_id = ?1 AND scene_id = ?2", project_id, scene_id));
    if (!canvas) return out;
    BOOST_OUTCOME_TRY(auto nodes, rows::nodes_of(r, *canvas));
    std::vector<std::string> ids;
    for (const CanvasNode& n : nodes) {
      // A picture on several cards is listed more than once, but the IN of the query still returns
      // its row once.
      if (n.kind == NodeKind::card && n.image_id) ids.push_back(*n.image_id);
    }
    BOOST_OUTCOME_TRY(auto pictures,
                      repo::read::all(r, pictures_sql, repo::images::image_row, repo::read::id_list(ids)));
    // Only visible pictures were read, so the tree drops the cards of hidden ones. The tree and
    // its shots borrow from `nodes` and `pictures`, so neither vector may change until the covers
    // are built.
    const summary::Tree tree(nodes, pictures);
    const std::vector<summary::Shot> shots = tree.shots();
    for (std::size_t i = 0; i < shots.size(); ++i) {
      // The label comes from the index, so a shot skipped here leaves a gap: with no cards in the
      // second of three shots, the result holds "Shot 1" and "Shot 3".
      if (!shots[i].cover) continue;
      auto picture = std::find_if(pictures.begin(), pictures.end(),
                                  [&](const models::Image& p) { return p.id == *shots[i].cover; });
      if (picture == pictures.end()) continue;
      // The id and the picture are copied, since the id is only a view into `nodes`, which ends
      // with this function, and one picture may cover several shots.
      out.push_back(model::ShotCover{std::string(shots[i].id), fmt::format("Shot {}", i + 1), *picture});
    }
    return out;
  });
}

Result<bool> node_on(const db::Db& db, std::string_view canvas_id, std::string_view node_id) {
  // Both ids must match in the one row, so a node that is live on another canvas answers false. A
  // single statement needs no snapshot.
  BOOST_OUTCOME_TRY(auto found,
                    db.read()->query_optional<std::int64_t>(
                        "SELECT 1 FROM live_canvas_nodes WHERE id = ?1 AND canvas_id = ?2", node_id, canvas_id));
  return found.has_value();
}

}  // namespace quorvella_core::canvas::read

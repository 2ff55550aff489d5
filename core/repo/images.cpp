#include "core/repo/images.hpp"

#include <fmt/format.h>

#include "core/db/tx.hpp"

namespace quorvella_core::repo::images {

Result<Image> image_row(const db::Row& row) {
  Image i;
  BOOST_OUTCOME_TRY(i.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(i.run_id, row.get<std::string>("run_id"));
  BOOST_OUTCOME_TRY(i.idx, row.get<std::int64_t>("idx"));
  BOOST_OUTCOME_TRY(i.path, row.get<std::string>("path"));
  BOOST_OUTCOME_TRY(i.thumb_path, row.get<std::string>("thumb_path"));
  BOOST_OUTCOME_TRY(i.w, row.get<std::int64_t>("w"));
  BOOST_OUTCOME_TRY(i.h, row.get<std::int64_t>("h"));
  BOOST_OUTCOME_TRY(i.liked, row.get<bool>("liked"));
  BOOST_OUTCOME_TRY(i.liked_at, row.get<std::optional<std::string>>("liked_at"));
  BOOST_OUTCOME_TRY(i.scene_id, row.get<std::optional<std::string>>("scene_id"));
  BOOST_OUTCOME_TRY(i.created_at, row.get<std::string>("created_at"));
  return i;
}

Result<Image> get_image_in_project(const db::Conn& c, std::string_view project_id, std::string_view image_id) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto st, w->cached("SELECT * FROM images_here WHERE id = ?1 AND project_id = ?2"));
  BOOST_OUTCOME_TRY(st.bind_all(image_id, project_id));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return Error::not_found(fmt::format("image {} in this project", image_id));
  return image_row(st.row());
}

Result<std::optional<std::string>> recorded_reference_image(const db::Conn& c, std::string_view run_id,
                                                            std::int64_t position) {
  BOOST_OUTCOME_TRY(auto id,
                    c.conn()->query_optional<std::optional<std::string>>(
                        "SELECT image_id FROM run_references WHERE run_id = ?1 AND position = ?2", run_id, position));
  if (!id) return std::optional<std::string>{};
  return std::move(*id);
}

Result<void> unhide_run(const db::Conn& c, std::string_view project_id, std::string_view run_id) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& k = tx.connection();
    BOOST_OUTCOME_TRY(auto hidden,
                      k.query_optional<std::optional<std::string>>(
                          "SELECT hidden_at FROM runs WHERE id = ?1 AND project_id = ?2", run_id, project_id));
    if (!hidden) return Error::rejected("That batch isn't in this project");
    if (!*hidden) return success();
    BOOST_OUTCOME_TRY(auto twin,
                      k.query_value<bool>("SELECT EXISTS (SELECT 1 FROM runs r JOIN runs o ON o.frame_of_video_id = "
                                          "r.frame_of_video_id AND o.frame_index IS r.frame_index AND o.id <> r.id AND "
                                          "o.hidden_at IS NULL WHERE r.id = ?1 AND r.frame_of_video_id IS NOT NULL)",
                                          run_id));
    if (twin) return success();
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE images SET hidden_at = NULL WHERE run_id = ?1 AND hidden_at = ?2", run_id, **hidden));
    BOOST_OUTCOME_TRY(
        k.execute("UPDATE videos SET hidden_at = NULL WHERE run_id = ?1 AND hidden_at = ?2", run_id, **hidden));
    BOOST_OUTCOME_TRY(k.execute("UPDATE runs SET hidden_at = NULL WHERE id = ?1", run_id));
    return success();
  });
}

}  // namespace quorvella_core::repo::images

#pragma once
// Run records as the folder repositories need them.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/sqlite.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::repo::runs {

using models::Run;

// One `runs` row by column name; `images` left empty. Settings that don't read, or a status
// that isn't one of the ten, fail the row with a conversion error.
Result<Run> run_row(const db::Row& row);

// The run by id; none: NotFound "run {id}".
Result<Run> get_run(const db::Conn& c, std::string_view run_id);

// The folder pictures made for `folder_id` go into: an asset's first live variant (the asset
// itself while it has none), otherwise the folder itself. A missing folder is refused as
// `get_scene` refuses it.
Result<std::string> generation_folder(const db::Conn& c, std::string_view project_id, std::string_view folder_id);

// The runs of `ids` in that order, each with its visible pictures by `idx` and then passed to
// `step`, read on a pooled reader with two statements. A run whose row or one of whose pictures
// can't be read is left out with a warning; ids without a run are skipped.
Result<std::vector<Run>> readable_runs(const db::Conn& c, std::span<const std::string> ids,
                                       const std::function<void(Run&)>& step);

// The first column of every row as text, in the query's order; the first failing row fails all.
template <class... A>
Result<std::vector<std::string>> first_texts(const db::Connection& c, std::string_view sql, const A&... args) {
  std::vector<std::string> out;
  BOOST_OUTCOME_TRY(c.for_each(
      sql,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
        out.push_back(std::move(id));
        return success();
      },
      args...));
  return out;
}

}  // namespace quorvella_core::repo::runs

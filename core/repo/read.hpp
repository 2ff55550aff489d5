#pragma once
// Reading rows of one query into records with a row reader (`image_row`, `video_row`, ...).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/sqlite.hpp"

namespace quorvella_core::repo::read {

template <class F>
using record_of = typename std::invoke_result_t<F&, const db::Row&>::value_type;

// The first row through `reader`, or none when the query finds no row.
template <class F, class... A>
Result<std::optional<record_of<F>>> one(const db::Connection& c, std::string_view sql, F&& reader, const A&... args) {
  using T = record_of<F>;
  BOOST_OUTCOME_TRY(auto st, c.cached(sql));
  BOOST_OUTCOME_TRY(st.bind_all(args...));
  BOOST_OUTCOME_TRY(bool has, st.step());
  if (!has) return std::optional<T>{};
  BOOST_OUTCOME_TRY(auto record, reader(st.row()));
  return std::optional<T>(std::move(record));
}

// Every row through `reader`, in the query's order; the first row that fails fails the read.
template <class F, class... A>
Result<std::vector<record_of<F>>> all(const db::Connection& c, std::string_view sql, F&& reader, const A&... args) {
  std::vector<record_of<F>> out;
  BOOST_OUTCOME_TRY(c.for_each(
      sql,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto record, reader(row));
        out.push_back(std::move(record));
        return success();
      },
      args...));
  return out;
}

// The ids as a JSON array, to bind where a query reads `json_each(?n)`: one statement for a whole list.
std::string id_list(std::span<const std::string> ids);

}  // namespace quorvella_core::repo::read

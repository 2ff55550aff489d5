#pragma once
// Reading rows of one query into records with a row reader (`image_row`, `video_row`, ...).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/sqlite.hpp"

namespace quorvella_core::reads {

template <class F>
using record_of = typename std::invoke_result_t<F&, const db::Row&>::value_type;

// A row reader for the first columns as a tuple of these types:
// `read::one(c, "SELECT kind, code ...", read::columns<std::string, std::string>, id)`.
template <class... T>
Result<std::tuple<T...>> columns(const db::Row& row) {
  std::tuple<T...> out;
  std::optional<Error> failed;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto column = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
      if (failed) return;
      auto value = row.get<std::tuple_element_t<N, std::tuple<T...>>>(static_cast<int>(N));
      if (value) {
        std::get<N>(out) = std::move(value).value();
      } else {
        failed = std::move(value).error();
      }
    };
    (column(std::integral_constant<std::size_t, I>{}), ...);
  }(std::index_sequence_for<T...>{});
  if (failed) return std::move(*failed);
  return out;
}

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

// The first column of every row as text, in the query's order; the first failing row fails all.
template <class... A>
Result<std::vector<std::string>> first_texts(const db::Connection& c, std::string_view sql, const A&... args) {
  std::vector<std::string> out;
  BOOST_OUTCOME_TRY(c.for_each(
      sql,
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto text, row.get<std::string>(0));
        out.push_back(std::move(text));
        return success();
      },
      args...));
  return out;
}

// The ids as a JSON array, to bind where a query reads `json_each(?n)`: one statement for a whole list.
std::string id_list(std::span<const std::string> ids);

}  // namespace quorvella_core::reads

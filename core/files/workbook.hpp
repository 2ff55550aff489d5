#pragma once
// What the workbook readers (xls, xlsx/xlsm, xlsb, ods) give `sheet_text`: sheets of sparse
// cells in their text forms. Repeats stay counts and a cell rectangle is never a grid, so a
// single cell far out or a million repeated rows costs nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/budget.hpp"

namespace quorvella_core::files::workbook {

// At most this many rows of a sheet, counted from its top row, are read.
inline constexpr std::uint64_t rows_per_sheet = 5000;
// Columns past the widest a workbook can hold (XFD) are dropped.
inline constexpr std::uint32_t max_columns = 16384;

struct Cell {
  std::uint32_t column = 0;  // from 0
  std::uint32_t repeat = 1;
  std::string text;  // its text form; never empty
};

// `repeat` rows from `row` (from 0) holding the same cells, in column order.
struct Rows {
  std::uint64_t row = 0;
  std::uint64_t repeat = 1;
  std::vector<Cell> cells;
};

struct Sheet {
  std::string name;
  std::optional<std::vector<Rows>> rows;  // none: the sheet can't be read and is skipped
};

using Workbook = std::vector<Sheet>;

// Each answers none when the bytes are not a workbook of its form. The cells' texts together
// stay within `held`: a reader checks for room before it copies a shared string or grows a
// cell's text, and past the budget keeps no more cells.
std::optional<Workbook> read_xls(std::string_view bytes, TextBudget& held);
std::optional<Workbook> read_xlsx(std::string_view bytes, TextBudget& held);
std::optional<Workbook> read_xlsb(std::string_view bytes, TextBudget& held);
std::optional<Workbook> read_ods(std::string_view bytes, TextBudget& held);

// A cell reference's column and row ("B3" is 1, 2); none when it is not one.
struct Ref {
  std::uint32_t column;
  std::uint64_t row;
};
std::optional<Ref> parse_ref(std::string_view ref);

// Cells of one row, appended in the order read, columns past the limit dropped; a text that
// doesn't fit in `held` is dropped too.
void add_cell(std::vector<Cell>& cells, std::uint64_t column, std::uint32_t repeat, std::string text,
              TextBudget& held);

}  // namespace quorvella_core::files::workbook

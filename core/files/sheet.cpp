/*
 * Turns spreadsheet bytes into headed, tab-separated text. `sheet_text` passes bytes without a
 * workbook signature on as plain text; otherwise it tries the readers in turn, and the first to
 * return a workbook decides. `write_sheet` then picks and orders the rows, and `row_line` expands
 * repeated cells. One budget covers the text held while reading and another the text written, and
 * the result is marked as cut if either is spent. The readers' helpers for numbers, references and
 * cells are here too.
 */
#include "core/files/sheet.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/unicode.hpp"
#include "core/files/extract.hpp"
#include "core/files/workbook.hpp"

namespace quorvella_core::files {

namespace {

namespace unicode = quorvella_base::unicode;
using namespace workbook;

// The container signatures in full, so a separated-values file that merely begins with the
// letters "PK" stays text.
bool is_workbook(std::string_view bytes) {
  using namespace std::string_view_literals;
  return bytes.starts_with("PK\x03\x04"sv) || bytes.starts_with("PK\x05\x06"sv) ||
         bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv);
}

// TAB and LF separate cells and rows in the output, so inside a cell they become spaces. Only the
// part just added is changed, because the line already holds separators.
void append_cell_text(std::string& line, std::string_view text) {
  const std::size_t at = line.size();
  line.append(text);
  for (std::size_t i = at; i < line.size(); ++i) {
    if (line[i] == '\t' || line[i] == '\n') line[i] = ' ';
  }
}

// One row's cells (in column order) from the rectangle's left column, joined by TAB, as far as
// `written` lasts: repeats are expanded here, so this is where the budget is taken.
std::string row_line(const std::vector<const Cell*>& cells, std::uint32_t left, TextBudget& written) {
  std::string line;
  // Trailing white space includes tabs, so a row of blank cells comes back empty and `write_sheet`
  // leaves it out.
  auto trimmed = [&line] {
    line.resize(unicode::trim_end(line).size());
    return std::move(line);
  };
  std::uint64_t tabs = 0;
  std::uint64_t next = left;  // the first column not yet written
  for (const Cell* c : cells) {
    if (c->column < next) continue;  // a second value for a column already written
    for (std::uint32_t j = 0; j < c->repeat; ++j) {
      const std::uint64_t column = std::uint64_t{c->column} + j;
      // The cost is taken before anything is appended; when it is refused, the row ends with the
      // cells already written. With `left` 2, "a" at column 2 and "b" at column 5 need 0 and then
      // 3 tabs.
      if (!written.take(column - left - tabs + c->text.size())) return trimmed();
      line.append(column - left - tabs, '\t');
      tabs = column - left;
      append_cell_text(line, c->text);
    }
    next = std::uint64_t{c->column} + c->repeat;
  }
  return trimmed();
}

void write_sheet(std::string& out, const Sheet& sheet, TextBudget& written) {
  // The 5 covers "## ", the line feed after the name and the one that closes the sheet.
  // `sheet.rows` must be set, which the caller checks.
  if (!written.take(sheet.name.size() + 5)) return;
  out += "## ";
  out += sheet.name;
  out += '\n';
  // The maximum stands for "no row has cells"; then only the heading and the closing line feed are
  // written.
  std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  for (const Rows& r : *sheet.rows) {
    if (!r.cells.empty()) top = std::min(top, r.row);
  }
  std::vector<std::pair<std::uint64_t, const Rows*>> rows;
  std::uint32_t left = max_columns;
  if (top != std::numeric_limits<std::uint64_t>::max()) {
    const std::uint64_t end = top + rows_per_sheet;
    for (const Rows& r : *sheet.rows) {
      // Only rows from the first with cells up to `rows_per_sheet` further count, for the left
      // edge too. Repeats are clipped to that window before they are expanded, so a huge count
      // costs no more than the window.
      if (r.cells.empty() || r.row >= end || r.row + r.repeat <= top) continue;
      for (const Cell& c : r.cells) left = std::min(left, c.column);
      for (std::uint64_t i = std::max(r.row, top); i < std::min(r.row + r.repeat, end); ++i) rows.emplace_back(i, &r);
    }
  }
  // Both sorts must be stable: rows with the same index keep their order, so of two values for one
  // column `row_line` meets the first one first and skips the other.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Cell*> cells;
  for (std::size_t i = 0; i < rows.size() && !written.spent();) {
    // Rows given twice are read as one, cells in column order.
    std::size_t j = i;
    cells.clear();
    for (; j < rows.size() && rows[j].first == rows[i].first; ++j) {
      for (const Cell& c : rows[j].second->cells) cells.push_back(&c);
    }
    auto by_column = [](const Cell* a, const Cell* b) { return a->column < b->column; };
    if (!std::is_sorted(cells.begin(), cells.end(), by_column)) {
      std::stable_sort(cells.begin(), cells.end(), by_column);
    }
    const std::string line = row_line(cells, left, written);
    if (line.empty()) {
      // a row cut before its first text
    } else if (written.take(1)) {
      out += line;
      out += '\n';
    }
    i = j;
  }
  out += '\n';
}

}  // namespace

std::string number_text(double value) {
  // Fixed notation is longest for tiny values: 5e-324 takes "0." and 324 decimals, 326 characters,
  // which still fits.
  std::array<char, 400> buf;  // to_chars writes all it answers
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buf.data(), end);
}

Result<std::string> sheet_text(std::string_view bytes) {
  if (!is_workbook(bytes)) return plain_text(bytes);
  for (auto reader : {read_xls, read_xlsx, read_xlsb, read_ods}) {
    // Each reader starts with a fresh budget, so text held by one that gave up doesn't count
    // against the next.
    TextBudget held;
    auto book = reader(bytes, held);
    if (!book) continue;
    std::string out;
    TextBudget written;
    for (const Sheet& sheet : *book) {
      // A sheet without a row list is left out, heading included; one with an empty list keeps its
      // heading.
      if (sheet.rows) write_sheet(out, sheet, written);
    }
    return bounded_nfkc(out, held.spent() || written.spent());
  }
  return unreadable("spreadsheet");
}

namespace workbook {

// "AB12" gives 1 * 26 + 2 = 28 and row 12, returned zero-based as column 27 and row 11.
std::optional<Ref> parse_ref(std::string_view ref) {
  std::uint64_t column = 0;
  std::size_t i = 0;
  // Stopping after four letters keeps the sum small; a fifth letter then fails as part of the row
  // number.
  for (; i < ref.size() && i < 4; ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  if (i == 0 || column > max_columns) return std::nullopt;
  std::uint64_t row = 0;
  auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  // Everything after the letters must be digits, and row 0 is refused because the subtraction
  // below would wrap.
  if (ec != std::errc{} || end != ref.data() + ref.size() || row == 0) return std::nullopt;
  return Ref{static_cast<std::uint32_t>(column - 1), row - 1};
}

void add_cell(std::vector<Cell>& cells, std::uint64_t column, std::uint32_t repeat, std::string text,
              TextBudget& held) {
  // The budget is tested last, so only text that passes the other tests is charged, and once
  // whatever the repeat. The column test also keeps the subtraction below from wrapping.
  if (text.empty() || repeat == 0 || column >= max_columns || !held.take(text.size())) return;
  repeat = static_cast<std::uint32_t>(std::min<std::uint64_t>(repeat, max_columns - column));
  cells.push_back(Cell{static_cast<std::uint32_t>(column), repeat, std::move(text)});
}

}  // namespace workbook
}  // namespace quorvella_core::files

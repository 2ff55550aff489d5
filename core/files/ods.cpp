// OpenDocument spreadsheets: the tables of "content.xml". Row and column repeats stay counts.
#include <charconv>

#include "core/files/package.hpp"
#include "core/files/sheet.hpp"
#include "core/files/workbook.hpp"
#include "core/files/xml.hpp"
#include "core/files/zip.hpp"

namespace quorvella_core::files::workbook {

namespace {

// Past this a repeat is a count no sheet could show; it only keeps the sums from overflowing.
constexpr std::uint64_t repeat_limit = std::uint64_t{1} << 32;

// An attribute that is missing, unreadable or zero counts as 1, and larger values stop at `limit`,
// so the result is in 1 to `limit` and callers can add it unchecked.
std::uint64_t count(const xml::Node& n, std::string_view attribute, std::uint64_t limit = repeat_limit) {
  auto raw = n.attribute(attribute);
  if (!raw) return 1;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  if (ec != std::errc{} || value == 0) return 1;
  return std::min(value, limit);
}

// A missing attribute and an empty one both give "", which `cell_value` passes on as "no value".
std::string attribute_text(const xml::Node& n, std::string_view name) {
  auto raw = n.attribute(name);
  return raw ? package::resolved(*raw) : std::string();
}

// A cell's text from its value attributes, or from its paragraphs when it holds text.
std::string cell_value(const xml::Node& n) {
  const std::string type = attribute_text(n, "value-type");
  if (type == "float" || type == "percentage" || type == "currency") {
    const std::string raw = attribute_text(n, "value");
    double number = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), number);
    // The number is rewritten only when the whole attribute parses: "30.0" becomes "30", while "12
    // kg" stays as written.
    return ec == std::errc{} && end == raw.data() + raw.size() && !raw.empty() ? number_text(number) : raw;
  }
  if (type == "date") return attribute_text(n, "date-value");
  if (type == "time") return attribute_text(n, "time-value");
  if (type == "boolean") return attribute_text(n, "boolean-value");
  // A string cell without this attribute falls through to "", which leaves its text to be gathered
  // from the paragraphs.
  if (type == "string" && n.attribute("string-value")) return attribute_text(n, "string-value");
  return {};
}

}  // namespace

// None means the bytes are no archive, have no "content.xml", or hold malformed XML; `sheet_text`
// then treats them as not this format.
std::optional<Workbook> read_ods(std::string_view bytes, TextBudget& held) {
  auto archive = zip::Archive::open(bytes);
  if (!archive) return std::nullopt;
  auto content = archive->read("content.xml");
  if (!content) return std::nullopt;

  Workbook out;
  std::vector<Rows> rows;
  Rows row;
  // `next_row` and `column` are zero-based positions that move on by the repeats, since a repeated
  // row or cell appears once in the XML.
  std::uint64_t next_row = 0, column = 0, cell_repeat = 1;
  bool in_table = false, in_row = false, in_cell = false, has_value = false;
  int in_note = 0, paragraphs = 0;
  std::string text;

  auto begin_cell = [&](const xml::Node& n) {
    cell_repeat = count(n, "number-columns-repeated", max_columns);
    text = cell_value(n);
    has_value = !text.empty();
    paragraphs = 0;
  };
  auto end_cell = [&] {
    // `add_cell` drops empty text, but the column moves on regardless, so later cells keep their
    // place: an empty cell repeated 3 times at column 0 puts the next one at column 3.
    add_cell(row.cells, column, static_cast<std::uint32_t>(cell_repeat), std::move(text), held);
    text.clear();
    column += cell_repeat;
  };
  auto is_cell = [](std::string_view name) { return name == "table-cell" || name == "covered-table-cell"; };
  // A cell's text grows only while the cells kept so far and it fit: a run of spaces is one
  // short element.
  auto grows = [&](std::size_t n) { return held.room(text.size() + n); };

  // A cut member still gives the tables and rows before the cut.
  auto parsed = xml::walk(
      content->bytes,
      [&](xml::Event e, const xml::Node& n) {
        const auto name = n.name();
        // Paragraph text counts only when the attributes gave no value, outside annotations, and
        // once a first paragraph has begun, so white space ahead of it is left out.
        const bool writing = in_cell && !has_value && in_note == 0 && paragraphs > 0;
        switch (e) {
          case xml::Event::start:
            if (name == "table") {
              in_table = true;
              // The sheet is listed before its rows are known; they are moved in at the end tag,
              // or after the walk if the table was left open.
              out.push_back(Sheet{attribute_text(n, "name"), std::nullopt});
              rows.clear();
              next_row = 0;
            } else if (name == "table-row" && in_table) {
              in_row = true;
              row = Rows{next_row, count(n, "number-rows-repeated"), {}};
              column = 0;
            } else if (is_cell(name) && in_row) {
              in_cell = true;
              begin_cell(n);
            } else if (name == "annotation") {
              ++in_note;
            } else if (name == "p" && in_cell && in_note == 0 && !has_value) {
              // The line feed goes between paragraphs, not before the first: "a" and "b" give
              // "a\nb". The paragraph is counted even when the budget has no room for the line
              // feed.
              if (paragraphs++ > 0 && grows(1)) text.push_back('\n');
            }
            break;
          case xml::Event::empty:
            if (name == "table") {
              // An empty table gets an empty row list rather than none, so `write_sheet` still
              // prints its heading.
              out.push_back(Sheet{attribute_text(n, "name"), std::vector<Rows>{}});
            } else if (name == "table-row" && in_table) {
              // A row without content stores nothing but still shifts the rows below it by its
              // repeat.
              next_row += count(n, "number-rows-repeated");
            } else if (is_cell(name) && in_row) {
              // A self-closed cell can still carry a value in its attributes, and it has no end
              // event of its own here, so it is begun and ended at once.
              begin_cell(n);
              end_cell();
            } else if (name == "p" && in_cell && in_note == 0 && !has_value) {
              if (paragraphs++ > 0 && grows(1)) text.push_back('\n');
            } else if (writing && name == "s") {
              // A missing count means one space. The cap of 1024 bounds what a single element can
              // add, and a run that doesn't fit is left out whole.
              const std::uint64_t spaces = count(n, "c", 1024);
              if (grows(spaces)) text.append(spaces, ' ');
            } else if (writing && name == "tab") {
              if (grows(1)) text.push_back('\t');
            } else if (writing && name == "line-break") {
              if (grows(1)) text.push_back('\n');
            }
            break;
          case xml::Event::end:
            if (name == "table" && in_table) {
              out.back().rows = std::move(rows);
              // A moved-from vector has no promised content, so it is reset before the next table.
              rows = {};
              in_table = false;
            } else if (name == "table-row" && in_row) {
              // A row at 4 repeated 3 times puts the next at 7. Rows without kept cells are not
              // stored, but they are counted.
              next_row = row.row + row.repeat;
              if (!row.cells.empty()) rows.push_back(std::move(row));
              in_row = false;
            } else if (is_cell(name) && in_cell) {
              end_cell();
              in_cell = false;
            } else if (name == "annotation") {
              --in_note;
            }
            break;
          case xml::Event::text:
            if (writing && grows(n.text().size())) xml::append_text(text, n.text());
            break;
        }
      },
      content->cut);
  // Malformed XML refuses the workbook even if some sheets were already read.
  if (parsed == xml::Parsed::malformed) return std::nullopt;
  // A table the cut left open keeps the rows read.
  if (in_table && !out.empty()) out.back().rows = std::move(rows);
  return out;
}

}  // namespace quorvella_core::files::workbook

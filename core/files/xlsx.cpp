// xlsx and xlsm: the sheets named by "xl/workbook.xml", read through their first 5,000 rows.
#include <charconv>

#include "core/files/package.hpp"
#include "core/files/sheet.hpp"
#include "core/files/workbook.hpp"
#include "core/files/xml.hpp"
#include "core/files/zip.hpp"

namespace quorvella_core::files::workbook {

namespace {

using package::resolved;

std::vector<std::string> shared_strings(const zip::Archive& archive, const std::string& member) {
  std::vector<std::string> out;
  auto m = archive.read(member);
  if (!m) return out;
  bool in_si = false, in_t = false;
  int in_phonetic = 0;
  std::string s;
  // A cut member still gives the strings before the cut.
  xml::walk(
      m->bytes,
      [&](xml::Event e, const xml::Node& n) {
        const auto name = n.name();
        switch (e) {
          case xml::Event::start:
            if (name == "si") {
              in_si = true;
              s.clear();
            }
            if (name == "t") in_t = true;
            if (name == "rPh") ++in_phonetic;
            break;
          case xml::Event::empty:
            if (name == "si") out.emplace_back();
            break;
          case xml::Event::end:
            if (name == "si" && in_si) {
              out.push_back(std::move(s));
              s.clear();
              in_si = false;
            }
            if (name == "t") in_t = false;
            if (name == "rPh") --in_phonetic;
            break;
          case xml::Event::text:
            if (in_si && in_t && in_phonetic == 0) xml::append_text(s, n.text());
            break;
        }
      },
      true);
  return out;
}

// The local name of the tag that starts at `lt` (one past '<'), or none while the buffer
// ends inside the name.
std::optional<std::string_view> tag_name(const std::string& buf, std::size_t lt) {
  std::size_t end = lt + 1;
  while (end < buf.size()) {
    const char c = buf[end];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '<') break;
    ++end;
  }
  if (end == buf.size()) return std::nullopt;
  std::string_view name(buf.data() + lt + 1, end - lt - 1);
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The sheet member up to the start of its 5,001st row (or its last whole row at the member
// limit), so a sheet of a million rows is never inflated past what is written.
struct Cut {
  std::string xml;
  bool cut = false;
};
std::optional<Cut> sheet_xml(const zip::Archive& archive, const std::string& member) {
  Cut out;
  std::size_t scanned = 0, rows = 0, last_row = std::string::npos, stop = std::string::npos;
  auto more = [&] {
    while (true) {
      const auto lt = out.xml.find('<', scanned);
      if (lt == std::string::npos) {
        scanned = out.xml.size();
        return true;
      }
      auto name = tag_name(out.xml, lt);
      if (!name) {
        scanned = lt;
        return true;
      }
      scanned = lt + 1 + name->size();
      if (*name != "row") continue;
      last_row = lt;
      if (++rows > rows_per_sheet) {
        stop = lt;
        return false;
      }
    }
  };
  if (!archive.stream(member, out.xml, more)) return std::nullopt;
  if (stop == std::string::npos && out.xml.size() >= zip::member_limit) stop = last_row;
  if (stop != std::string::npos) {
    out.xml.resize(stop);
    out.cut = true;
  }
  return out;
}

std::optional<std::vector<Rows>> sheet_rows(const zip::Archive& archive, const std::string& member,
                                            const std::vector<std::string>& strings, TextBudget& held) {
  auto source = sheet_xml(archive, member);
  if (!source) return std::nullopt;
  std::vector<Rows> rows;
  Rows row;
  bool in_row = false, damaged = false;
  std::uint64_t next_row = 0;
  std::uint64_t column = 0;
  std::string type, value;
  bool in_v = false, in_is = false, in_t = false;
  int in_phonetic = 0;

  auto begin_row = [&](const xml::Node& n) {
    row = Rows{};
    row.row = next_row;
    if (auto r = n.attribute("r")) {
      std::uint64_t number = 0;
      auto [end, ec] = std::from_chars(r->data(), r->data() + r->size(), number);
      if (ec == std::errc{} && end == r->data() + r->size() && number > 0) row.row = number - 1;
    }
    next_row = row.row + 1;
    column = 0;
  };
  auto begin_cell = [&](const xml::Node& n) {
    // A reference past the last column drops the cell.
    if (auto r = n.attribute("r")) {
      auto ref = parse_ref(*r);
      column = ref ? ref->column : max_columns;
    }
    auto t = n.attribute("t");
    type = t ? std::string(*t) : std::string();
    value.clear();
  };
  auto end_cell = [&] {
    std::string text;
    if (value.empty()) {
      // a cell with a style and no value
    } else if (type == "s") {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
      if (ec != std::errc{} || index >= strings.size()) {
        damaged = true;
      } else if (held.room(strings[index].size())) {
        text = strings[index];  // copied only when it fits
      }
    } else if (type == "b") {
      text = value == "1" ? "true" : value == "0" ? "false" : value;
    } else if (type.empty() || type == "n") {
      double number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      text = !value.empty() && ec == std::errc{} && end == value.data() + value.size() ? number_text(number) : value;
    } else {
      text = value;  // "str", "inlineStr", "e" (its code), "d" (ISO text)
    }
    add_cell(row.cells, column, 1, std::move(text), held);
    ++column;
  };

  auto parsed = xml::walk(
      source->xml,
      [&](xml::Event e, const xml::Node& n) {
        const auto name = n.name();
        switch (e) {
          case xml::Event::start:
            if (name == "row") {
              begin_row(n);
              in_row = true;
            } else if (name == "c" && in_row) {
              begin_cell(n);
            } else if (name == "v") {
              in_v = true;
            } else if (name == "is") {
              in_is = true;
            } else if (name == "t") {
              in_t = true;
            } else if (name == "rPh") {
              ++in_phonetic;
            }
            break;
          case xml::Event::empty:
            if (name == "row") {
              begin_row(n);
            } else if (name == "c" && in_row) {
              begin_cell(n);
              end_cell();
            }
            break;
          case xml::Event::end:
            if (name == "row" && in_row) {
              if (!row.cells.empty()) rows.push_back(std::move(row));
              in_row = false;
            } else if (name == "c" && in_row) {
              end_cell();
            } else if (name == "v") {
              in_v = false;
            } else if (name == "is") {
              in_is = false;
            } else if (name == "t") {
              in_t = false;
            } else if (name == "rPh") {
              --in_phonetic;
            }
            break;
          case xml::Event::text:
            if (in_v || (in_is && in_t && in_phonetic == 0)) xml::append_text(value, n.text());
            break;
        }
      },
      source->cut);
  if (parsed == xml::Parsed::malformed || damaged) return std::nullopt;
  return rows;
}

}  // namespace

std::optional<Workbook> read_xlsx(std::string_view bytes, TextBudget& held) {
  auto archive = zip::Archive::open(bytes);
  if (!archive) return std::nullopt;
  const std::string main = package::main_part(*archive, "xl/workbook.xml");
  if (!main.ends_with(".xml")) return std::nullopt;
  auto book = archive->read(main);
  if (!book) return std::nullopt;

  const auto rels = package::relationships(*archive, main);
  std::vector<std::string> strings;
  for (const auto& r : rels) {
    if (package::is_type(r, "sharedStrings")) strings = shared_strings(*archive, r.target);
  }

  Workbook out;
  std::vector<std::string> ids;
  auto parsed = xml::walk(book->bytes, [&](xml::Event e, const xml::Node& n) {
    if ((e != xml::Event::start && e != xml::Event::empty) || n.name() != "sheet") return;
    auto name = n.attribute("name");
    auto id = n.attribute("id");
    out.push_back(Sheet{name ? resolved(*name) : std::string(), std::nullopt});
    ids.push_back(id ? resolved(*id) : std::string());
  });
  if (parsed != xml::Parsed::whole) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& r : rels) {
      // Chart sheets and other parts give no cells.
      if (r.id == ids[i] && package::is_type(r, "worksheet")) out[i].rows = sheet_rows(*archive, r.target, strings, held);
    }
  }
  return out;
}

}  // namespace quorvella_core::files::workbook

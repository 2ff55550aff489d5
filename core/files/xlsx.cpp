// xlsx and xlsm: the sheets named by "xl/workbook.xml", read through their first 5,000 rows.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <pugixml.hpp>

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

bool ends_name(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '<'; }

// The sheet member up to the start of its 5,001st row (or its last whole row at the member
// limit), so a sheet of a million rows is never inflated past what is written.
struct Cut {
  std::string xml;
  bool cut = false;
};
std::optional<Cut> sheet_xml(const zip::Archive& archive, const std::string& member) {
  Cut out;
  std::size_t scanned = 0, rows = 0, last_row = std::string::npos, stop = std::string::npos;
  // The last byte before `looked` that ends a name, npos for none: the hits come in order, so
  // each byte is looked at once, however long the text between them.
  std::size_t looked = 0, name_end = std::string::npos;
  auto end_before = [&](std::size_t at) {
    for (std::size_t i = at; i > looked; --i) {
      if (ends_name(out.xml[i - 1])) {
        looked = at;
        return name_end = i - 1;
      }
    }
    looked = at;
    return name_end;
  };
  // Row tags are found by their name, not by reading every tag: a few per row instead of
  // four per cell. A tag is a '<' and a name whose local part ("row", or "prefix:row") ends
  // at the next space, '/', '>' or '<'.
  auto more = [&] {
    const std::string& buf = out.xml;
    while (buf.size() >= scanned + 3) {
      const void* hit = ::memmem(buf.data() + scanned, buf.size() - scanned, "row", 3);
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
      // Whether the name ends here is known once the next byte is.
      if (at + 3 == buf.size()) {
        scanned = at;
        return true;
      }
      scanned = at + 1;
      if (!ends_name(buf[at + 3]) || at == 0 || (buf[at - 1] != '<' && buf[at - 1] != ':')) continue;
      const std::size_t lt = end_before(at);
      if (lt == std::string::npos || buf[lt] != '<') continue;
      last_row = lt;
      if (++rows > rows_per_sheet) {
        stop = lt;
        return false;
      }
    }
    // A "row" split by the end of this piece is found in the next.
    scanned = std::max(scanned, buf.size() >= 2 ? buf.size() - 2 : 0);
    return true;
  };
  if (!archive.stream(member, out.xml, more)) return std::nullopt;
  if (stop == std::string::npos && out.xml.size() >= zip::member_limit) stop = last_row;
  if (stop != std::string::npos) {
    out.xml.resize(stop);
    out.cut = true;
  }
  return out;
}

// Whether `v` is already the text `number_text` gives for its value: plain decimal digits
// with no leading or trailing zeros, few enough that the value reads back as written.
bool in_number_form(std::string_view v) {
  std::size_t i = 0, digits = 0;
  if (i < v.size() && v[i] == '-') ++i;
  if (i == v.size()) return false;
  if (v[i] == '0') {
    ++i;
    ++digits;
  } else {
    if (v[i] < '1' || v[i] > '9') return false;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) ++digits;
  }
  if (i < v.size()) {
    if (v[i] != '.') return false;
    const std::size_t first = ++i;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) ++digits;
    if (i != v.size() || i == first || v[i - 1] == '0') return false;
  }
  return digits <= 15;
}

// The local name of an element (after any prefix).
std::string_view local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* local = name;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == ':') local = c + 1;
  }
  return local;
}

// The letter of a local name of one letter ("r", "x:r"); 0 for any other name.
char one_letter_name(const char* name) {
  const char* local = name;
  const char* c = name;
  for (; *c != '\0'; ++c) {
    if (*c == ':') local = c + 1;
  }
  return c - local == 1 ? *local : '\0';
}

std::optional<std::string_view> attribute(const pugi::xml_node& n, std::string_view local) {
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    if (name == local) return std::string_view(a.value());
  }
  return std::nullopt;
}

// The events of `xml::walk` over the sheet, with its parsing, for the largest member a
// workbook has: the visitor is called directly, each node's name is read once, and the
// library is asked for each link of the tree once. A start event answers whether to go into
// the element; when not, neither its children nor its end are passed.
template <class Visit>
xml::Parsed walk_sheet(std::string& buffer, bool cut_end, Visit&& on) {
  pugi::xml_document doc;
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata;
  auto result = doc.load_buffer_inplace(buffer.data(), buffer.size(), options, pugi::encoding_utf8);
  xml::Parsed parsed = xml::Parsed::whole;
  if (!result) {
    const bool at_end = result.status == pugi::status_end_element_mismatch &&
                        static_cast<std::size_t>(result.offset) + 1 >= buffer.size();
    if (!cut_end || !at_end) return xml::Parsed::malformed;
    parsed = xml::Parsed::cut;
  }
  pugi::xml_node n = doc.first_child();
  while (n) {
    const pugi::xml_node_type type = n.type();
    if (type == pugi::node_pcdata) {
      on(xml::Event::text, n, std::string_view{});
    } else if (type == pugi::node_element) {
      if (pugi::xml_node child = n.first_child()) {
        // The visitor may take a whole element at its start, and its children are passed over.
        if (on(xml::Event::start, n, local_name(n))) {
          n = child;
          continue;
        }
      } else {
        on(xml::Event::empty, n, local_name(n));
      }
    }
    for (;;) {
      if (pugi::xml_node next = n.next_sibling()) {
        n = next;
        break;
      }
      n = n.parent();
      if (!n || n == doc) return parsed;
      on(xml::Event::end, n, local_name(n));
    }
  }
  return parsed;
}

std::optional<std::vector<Rows>> sheet_rows(const zip::Archive& archive, const std::string& member,
                                            const std::vector<std::string>& strings, TextBudget& held) {
  auto source = sheet_xml(archive, member);
  if (!source) return std::nullopt;
  std::vector<Rows> rows;
  Rows row;
  std::size_t last_cells = 0;  // the row before holds as many cells, most likely
  bool in_row = false, damaged = false;
  std::uint64_t next_row = 0;
  std::uint64_t column = 0;
  std::string_view type;  // into the parsed buffer, which outlives the walk
  std::string value;
  bool in_v = false, in_is = false, in_t = false;
  int in_phonetic = 0;

  auto begin_row = [&](const pugi::xml_node& n) {
    row = Rows{};
    row.cells.reserve(last_cells);
    row.row = next_row;
    if (auto r = attribute(n, "r")) {
      std::uint64_t number = 0;
      auto [end, ec] = std::from_chars(r->data(), r->data() + r->size(), number);
      if (ec == std::errc{} && end == r->data() + r->size() && number > 0) row.row = number - 1;
    }
    next_row = row.row + 1;
    column = 0;
  };
  auto begin_cell = [&](const pugi::xml_node& n) {
    // A reference past the last column drops the cell.
    std::optional<std::string_view> r, t;
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
      const char which = one_letter_name(a.name());
      if (which == 'r' && !r) r = a.value();
      if (which == 't' && !t) t = a.value();
    }
    if (r) {
      auto ref = parse_ref(*r);
      column = ref ? ref->column : max_columns;
    }
    type = t ? *t : std::string_view();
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
    } else if ((type.empty() || type == "n") && in_number_form(value)) {
      text = value;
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

  // The common cell, a value and nothing else, in one step: the same as its events would do.
  auto whole_cell = [&](const pugi::xml_node& c) {
    const pugi::xml_node v = c.first_child();
    if (v.type() != pugi::node_element || v.next_sibling() || local_name(v) != "v") return false;
    const pugi::xml_node text = v.first_child();
    if (text && (text.type() != pugi::node_pcdata || text.next_sibling())) return false;
    begin_cell(c);
    if (text) xml::append_text(value, text.value());
    in_v = false;  // as the value's end tag leaves it
    end_cell();
    return true;
  };

  auto parsed = walk_sheet(source->xml, source->cut, [&](xml::Event e, const pugi::xml_node& n, std::string_view name) {
    switch (e) {
      case xml::Event::start:
        if (name == "row") {
          begin_row(n);
          in_row = true;
        } else if (name == "c" && in_row) {
          if (whole_cell(n)) return false;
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
          last_cells = row.cells.size();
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
        if (in_v || (in_is && in_t && in_phonetic == 0)) xml::append_text(value, n.value());
        break;
    }
    return true;
  });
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

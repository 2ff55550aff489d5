// xlsb: the workbook's binary records (BIFF12), read through each sheet's first 5,000 rows.
#include <cstring>

#include "core/files/biff.hpp"
#include "core/files/package.hpp"
#include "core/files/sheet.hpp"
#include "core/files/workbook.hpp"
#include "core/files/zip.hpp"

namespace quorvella_core::files::workbook {

namespace {

// The cell kinds run without a gap from `cell_blank` to `formula_error`; `sheet_rows` picks cells
// by that range, so a number added between them is read as a cell.
enum : std::uint32_t {
  row_header = 0,
  cell_blank = 1,
  cell_rk = 2,
  cell_error = 3,
  cell_bool = 4,
  cell_real = 5,
  cell_string = 6,
  cell_shared = 7,
  formula_string = 8,
  formula_number = 9,
  formula_bool = 10,
  formula_error = 11,
  shared_item = 19,
  bundle_sheet = 156,
};

// `body` is a view into the string being read, so it holds only until that string grows or goes
// away.
struct Record {
  std::uint32_t type;
  std::string_view body;
};

// Reads records from `bytes` at `at`; a record that runs past what is there is left for later.
class Records {
 public:
  // Keeps a reference and an offset, not a pointer, so the string may grow, and move, between
  // calls to `next`; it must outlive this object.
  explicit Records(const std::string& bytes) : bytes_(bytes) {}

  enum class Next { record, short_of_bytes, broken };

  // Works on a copy of the position and moves `at_` only past a whole record, so after
  // `short_of_bytes` the same call can be made again once more bytes are there.
  Next next(Record& r) {
    std::size_t at = at_;
    std::uint32_t type = 0, size = 0;
    // The type takes at most two bytes of seven bits each, the size at most four.
    if (!varint(at, 2, type) || !varint(at, 4, size)) return at_ + 6 <= bytes_.size() ? Next::broken : Next::short_of_bytes;
    // A body larger than a member may be could never arrive, so it is refused instead of waited
    // for.
    if (size > zip::member_limit) return Next::broken;
    if (bytes_.size() - at < size) return Next::short_of_bytes;
    r = Record{type, std::string_view(bytes_).substr(at, size)};
    at_ = at + size;
    return Next::record;
  }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  // Seven bits a byte, lowest first, the high bit saying that another follows: 0x9C 0x01 is 28 +
  // (1 << 7) = 156, a `bundle_sheet`. False both when the bytes run out and when the last byte
  // allowed still asks for another.
  bool varint(std::size_t& at, int most, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < most; ++i) {
      if (at >= bytes_.size()) return false;
      const auto b = static_cast<unsigned char>(bytes_[at++]);
      out |= std::uint32_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// A cursor over one record's body, little-endian. A read that doesn't fit returns false, and
// callers then give up on the record.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool u8(std::uint8_t& v) { return take(&v, 1); }
  bool u32(std::uint32_t& v) {
    unsigned char raw[4];
    if (!take(raw, 4)) return false;
    v = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (std::uint32_t{raw[3]} << 24);
    return true;
  }
  bool f64(double& v) {
    unsigned char raw[8];
    if (!take(raw, 8)) return false;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | raw[i];
    std::memcpy(&v, &bits, 8);
    return true;
  }
  // An XLWideString: a count of UTF-16 code units and the units; none for a null string.
  bool wide(std::optional<std::string>& s) {
    std::uint32_t units = 0;
    if (!u32(units)) return false;
    if (units == 0xFFFFFFFF) {
      s.reset();
      return true;
    }
    // Halving what is left, instead of doubling the count, keeps a huge count from overflowing the
    // test.
    if (units > (b_.size() - at_) / 2) return false;
    s = package::utf16le(b_.substr(at_, std::size_t{units} * 2));
    at_ += std::size_t{units} * 2;
    return true;
  }
  bool skip(std::size_t n) {
    if (b_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }

 private:
  bool take(void* out, std::size_t n) {
    if (b_.size() - at_ < n) return false;
    std::memcpy(out, b_.data() + at_, n);
    at_ += n;
    return true;
  }
  std::string_view b_;
  std::size_t at_ = 0;
};

// The codes both binary formats share, and the one only this one has.
std::string error_code(std::uint8_t code) {
  if (const std::string_view known = biff::error_code(code); !known.empty()) return std::string(known);
  return code == 0x2B ? "#GETTING_DATA" : "#ERR";
}

// Bit 1 chooses between a signed integer in the upper 30 bits and the top 30 bits of a double; bit
// 0 divides by 100. So 495 (123 << 2 | 3) is 1.23, and 0x3FF00000 is 1.0.
double rk_number(std::uint32_t rk) {
  double v = 0;
  if (rk & 2) {
    // The cast to signed comes before the shift so that negatives keep their sign: 0xFFFFFFFE
    // gives -1.
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

// One cell record's text; none when the record is too short for its kind.
std::optional<std::string> cell_text(const Record& r, const std::vector<std::string>& strings, bool& bad_index,
                                     TextBudget& held) {
  // The value starts after eight bytes. `substr` throws on a shorter body, so the caller must
  // check the length first.
  Reader in(r.body.substr(8));
  switch (r.type) {
    case cell_rk: {
      std::uint32_t rk = 0;
      if (!in.u32(rk)) return std::nullopt;
      return number_text(rk_number(rk));
    }
    case cell_error:
    case formula_error: {
      std::uint8_t code = 0;
      if (!in.u8(code)) return std::nullopt;
      return error_code(code);
    }
    case cell_bool:
    case formula_bool: {
      std::uint8_t b = 0;
      if (!in.u8(b)) return std::nullopt;
      return std::string(b ? "true" : "false");
    }
    case cell_real:
    case formula_number: {
      double v = 0;
      if (!in.f64(v)) return std::nullopt;
      return number_text(v);
    }
    case cell_string:
    case formula_string: {
      std::optional<std::string> s;
      if (!in.wide(s)) return std::nullopt;
      return s.value_or("");
    }
    case cell_shared: {
      std::uint32_t index = 0;
      if (!in.u32(index)) return std::nullopt;
      // An index outside the table gives none, which makes `sheet_rows` refuse the whole sheet.
      if (index >= strings.size()) {
        bad_index = true;
        return std::nullopt;
      }
      // A shared string is copied only when it fits.
      return held.room(strings[index].size()) ? strings[index] : std::string();
    }
    // A blank cell comes here: empty text, not none, so it doesn't count as damage.
    default: return std::string();
  }
}

std::vector<std::string> shared_strings(const zip::Archive& archive, const std::string& member) {
  std::vector<std::string> out;
  auto m = archive.read(member);
  if (!m) return out;
  Records records(m->bytes);
  Record r;
  while (records.next(r) == Records::Next::record) {
    if (r.type != shared_item) continue;
    Reader in(r.body);
    std::optional<std::string> s;
    // Cells refer to strings by position, so the table ends at an item that can't be read; passing
    // over it would shift all later ones.
    if (!in.skip(1) || !in.wide(s)) break;
    out.push_back(s.value_or(""));
  }
  return out;
}

// `stream` fills `bytes` piece by piece and `more` reads the records that are complete so far,
// answering whether to go on. The flags tell afterwards why it stopped: `broken` refuses the
// sheet, `full` keeps what was read.
std::optional<std::vector<Rows>> sheet_rows(const zip::Archive& archive, const std::string& member,
                                            const std::vector<std::string>& strings, TextBudget& held) {
  std::string bytes;
  Records records(bytes);
  std::vector<Rows> rows;
  Rows row;
  bool have_row = false, broken = false, full = false;
  std::size_t headers = 0;
  auto finish_row = [&] {
    if (have_row && !row.cells.empty()) rows.push_back(std::move(row));
    // A moved-from row has no dependable contents, so it is made anew before the next cells go in.
    row = Rows{};
  };
  auto more = [&] {
    Record r;
    while (true) {
      const auto next = records.next(r);
      if (next == Records::Next::short_of_bytes) return true;
      if (next == Records::Next::broken) {
        broken = true;
        return false;
      }
      if (r.type == row_header) {
        Reader in(r.body);
        std::uint32_t index = 0;
        if (!in.u32(index)) {
          broken = true;
          return false;
        }
        // Nothing marks the end of a row here: the next header closes it, and the call after the
        // stream closes the last.
        finish_row();
        // Counts headers, not row numbers, so rows without cells count too. The 5,001st stops the
        // read after the 5,000th is stored.
        if (++headers > rows_per_sheet) {
          full = true;
          return false;
        }
        row.row = index;
        have_row = true;
      } else if (r.type >= cell_blank && r.type <= formula_error && have_row) {
        Reader in(r.body);
        std::uint32_t column = 0;
        bool bad_index = false;
        if (r.body.size() < 8 || !in.u32(column)) {
          broken = true;
          return false;
        }
        auto text = cell_text(r, strings, bad_index, held);
        if (!text) {
          broken = true;
          return false;
        }
        add_cell(row.cells, column, 1, std::move(*text), held);
        // The row in hand is still stored by the last `finish_row`, with the cells that fitted.
        if (held.spent()) {
          full = true;  // nothing more is kept, so nothing more is inflated
          return false;
        }
      }
    }
  };
  if (!archive.stream(member, bytes, more)) return std::nullopt;
  // Records that run past the end of the member mean a damaged sheet.
  if (broken || (!full && bytes.size() < zip::member_limit && !records.at_end())) return std::nullopt;
  finish_row();
  return rows;
}

}  // namespace

std::optional<Workbook> read_xlsb(std::string_view bytes, TextBudget& held) {
  auto archive = zip::Archive::open(bytes);
  if (!archive) return std::nullopt;
  const std::string main = package::main_part(*archive, "xl/workbook.bin");
  if (!main.ends_with(".bin")) return std::nullopt;
  auto book = archive->read(main);
  if (!book) return std::nullopt;
  const auto rels = package::relationships(*archive, main);
  std::vector<std::string> strings;
  // The strings are loaded before any sheet, since shared cells are resolved while their sheet is
  // read.
  for (const auto& r : rels) {
    if (package::is_type(r, "sharedStrings")) strings = shared_strings(*archive, r.target);
  }

  Workbook out;
  Records records(book->bytes);
  Record r;
  while (records.next(r) == Records::Next::record) {
    if (r.type != bundle_sheet) continue;
    Reader in(r.body);
    std::optional<std::string> id, name;
    if (!in.skip(8) || !in.wide(id) || !in.wide(name)) return std::nullopt;
    // `rows` stays none unless a worksheet relationship has this id, so other kinds of sheet keep
    // their place in the list without cells.
    Sheet sheet{name.value_or(""), std::nullopt};
    for (const auto& rel : rels) {
      if (id && rel.id == *id && package::is_type(rel, "worksheet"))
        sheet.rows = sheet_rows(*archive, rel.target, strings, held);
    }
    out.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace quorvella_core::files::workbook

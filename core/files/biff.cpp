#include "core/files/biff.hpp"

#include <algorithm>
#include <bit>

#include "base/unicode.hpp"
#include "core/files/package.hpp"
#include "core/files/workbook.hpp"

namespace quorvella_core::files::biff {

namespace {

constexpr std::uint32_t end_of_chain = 0xFFFFFFFE;

std::uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t u32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(u16(s, at)) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16;
}
double f64(std::string_view s, std::size_t at) {
  const std::uint64_t bits = static_cast<std::uint64_t>(u32(s, at)) | static_cast<std::uint64_t>(u32(s, at + 4)) << 32;
  return std::bit_cast<double>(bits);
}

// The compound document's streams, by the sector chains of its allocation tables. Every table and
// chain holds no more sectors than the file does, and a chain that comes back to a sector it
// passed loops: either is damage (`damaged`), and the read stops there.
class Compound {
 public:
  static std::optional<Compound> open(std::string_view file, bool& damaged) {
    if (file.size() < 512) return std::nullopt;
    Compound c;
    c.file_ = file;
    c.shift_ = u16(file, 0x1E);
    c.mini_shift_ = u16(file, 0x20);
    if ((c.shift_ != 9 && c.shift_ != 12) || c.mini_shift_ != 6) return std::nullopt;
    const std::size_t per_sector = (std::size_t{1} << c.shift_) / 4;
    const std::size_t sectors = file.size() >> c.shift_;
    // The allocation table's own sectors: 109 in the header, the rest in a chain of their own.
    std::vector<std::uint32_t> fat_sectors;
    const std::uint32_t fat_count = u32(file, 0x2C);
    if (fat_count > sectors) return c.damage(damaged);
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(file, 0x4C + 4 * i));
    std::vector<bool> seen(sectors);
    for (std::uint32_t difat = u32(file, 0x44); difat < end_of_chain && fat_sectors.size() < fat_count;) {
      auto sector = c.sector(difat);
      if (!sector) return std::nullopt;
      if (seen[difat]) return c.damage(damaged);
      seen[difat] = true;
      for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(*sector, 4 * i));
      difat = u32(*sector, 4 * (per_sector - 1));
    }
    for (std::uint32_t s : fat_sectors) {
      auto sector = c.sector(s);
      if (!sector) return std::nullopt;
      for (std::size_t i = 0; i < per_sector; ++i) c.fat_.push_back(u32(*sector, 4 * i));
    }
    c.cutoff_ = u32(file, 0x38);
    auto directory = c.chain(c.fat_, u32(file, 0x30), std::nullopt, false);
    if (c.damaged_) return c.damage(damaged);
    if (!directory || directory->size() < 128) return std::nullopt;
    c.directory_ = std::move(*directory);
    const std::string_view root = std::string_view(c.directory_).substr(0, 128);
    if (auto mini = c.chain(c.fat_, u32(root, 0x74), u32(root, 0x78), false)) c.mini_stream_ = std::move(*mini);
    if (auto table = c.chain(c.fat_, u32(file, 0x3C), std::nullopt, false)) {
      for (std::size_t i = 0; i + 4 <= table->size(); i += 4) c.mini_fat_.push_back(u32(*table, i));
    }
    if (c.damaged_) return c.damage(damaged);
    return c;
  }

  // Whether a chain read so far looped or ran past the file.
  bool damaged() const { return damaged_; }

  // The first stream with one of these names (compared without case, ASCII only).
  std::optional<std::string> stream(std::initializer_list<std::string_view> names) const {
    const std::string_view dir(directory_);
    for (std::size_t at = 0; at + 128 <= dir.size(); at += 128) {
      const std::string_view entry = dir.substr(at, 128);
      if (entry[0x42] != 2) continue;  // a stream
      const std::size_t length = std::min<std::size_t>(u16(entry, 0x40), 64);
      std::string name;
      for (std::size_t i = 0; i + 1 < length; i += 2) {
        const std::uint16_t ch = u16(entry, i);
        if (ch == 0) break;
        name.push_back(ch < 0x80 ? static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch | 0x20 : ch) : '?');
      }
      for (std::string_view wanted : names) {
        if (name == wanted) {
          const std::uint32_t size = u32(entry, 0x78);
          return chain(size < cutoff_ ? mini_fat_ : fat_, u32(entry, 0x74), size, size < cutoff_);
        }
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> sector(std::uint32_t s) const {
    const std::size_t size = std::size_t{1} << shift_;
    const std::size_t at = (std::size_t{s} + 1) * size;
    if (s >= end_of_chain - 5 || at + size > file_.size()) return std::nullopt;
    return file_.substr(at, size);
  }

  std::optional<Compound> damage(bool& damaged) const {
    damaged = true;
    return std::nullopt;
  }

  std::optional<std::string> chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                   std::optional<std::uint32_t> size, bool mini) const {
    const std::size_t unit = std::size_t{1} << (mini ? mini_shift_ : shift_);
    if (size && *size > (mini ? mini_stream_.size() : file_.size())) {
      damaged_ = true;
      return std::nullopt;
    }
    std::string out;
    std::vector<bool> seen(table.size());
    for (std::uint32_t s = start; s != end_of_chain; s = table[s]) {
      if (s >= table.size()) return std::nullopt;
      if (seen[s]) {
        damaged_ = true;
        return std::nullopt;
      }
      seen[s] = true;
      if (mini) {
        const std::size_t at = std::size_t{s} * unit;
        if (at + unit > mini_stream_.size()) return std::nullopt;
        out.append(mini_stream_, at, unit);
      } else {
        auto chunk = sector(s);
        if (!chunk) return std::nullopt;
        out.append(*chunk);
      }
      if (size && out.size() >= *size) break;
    }
    if (size) {
      if (out.size() < *size) return std::nullopt;
      out.resize(*size);
    }
    return out;
  }

  std::string_view file_;
  unsigned shift_ = 9, mini_shift_ = 6;
  std::uint32_t cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::string directory_, mini_stream_;
  mutable bool damaged_ = false;
};

// RK: a number packed in 30 bits, an integer or a double's top bits, either perhaps times 100.
double rk_value(std::uint32_t rk) {
  double v = (rk & 2) != 0 ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                           : std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
  return (rk & 1) != 0 ? v / 100 : v;
}

std::string bool_or_error(std::uint8_t value, bool error) {
  if (error) return std::string(error_code(value));
  return value != 0 ? "true" : "false";
}

// A sheet's name as BOUNDSHEET writes it: BIFF8 as Latin-1 or UTF-16, BIFF5 as bytes (Latin-1 here).
std::string sheet_name(std::string_view data, std::size_t at, bool biff8) {
  if (at >= data.size()) return {};
  const std::size_t count = static_cast<unsigned char>(data[at++]);
  std::string out;
  const bool wide = biff8 && at < data.size() && (data[at++] & 1) != 0;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c;
    if (wide) {
      if (at + 2 > data.size()) break;
      c = u16(data, at);
      at += 2;
    } else {
      if (at >= data.size()) break;
      c = static_cast<unsigned char>(data[at++]);
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    quorvella_base::unicode::append_utf8(out, c);
  }
  return out;
}

bool cell_record(std::uint16_t type) {
  return type == 0x0203 || type == 0x027E || type == 0x00BD || type == 0x0205 || type == 0x0006;
}

// Calls `on` with each record of the sheet whose BOF is at `at`, up to its EOF.
template <typename On>
void sheet_records(std::string_view stream, std::size_t at, On on) {
  bool first = true;
  while (at + 4 <= stream.size()) {
    const std::uint16_t type = u16(stream, at);
    const std::size_t length = u16(stream, at + 2);
    if (at + 4 + length > stream.size()) return;
    const std::string_view data = stream.substr(at + 4, length);
    at += 4 + length;
    if (first && type != 0x0809) return;  // a sheet begins with its BOF
    first = false;
    if (type == 0x000A) return;  // EOF
    on(type, data);
  }
}

// A formula's cached text: the STRING record after the FORMULA (an ARRAY, SHRFMLA or TABLE record
// may stand between), its characters perhaps carried on in CONTINUE records, each of which opens
// with its own flags byte. BIFF8 writes each chunk as Latin-1 or UTF-16; BIFF5 as bytes.
class FormulaText {
 public:
  explicit FormulaText(bool biff8) : biff8_(biff8) {}

  // Takes the record; true when it belongs to a formula's text.
  bool take(std::uint16_t type, std::string_view data, SheetCells& sheet) {
    if (type == 0x0207 && cell_ && !reading_) {  // STRING
      const std::size_t head = biff8_ ? 3 : 2;
      if (data.size() < head) return finish(false);
      left_ = u16(data, 0);
      reading_ = true;
      units_.clear();
      append(data.substr(head), biff8_ && (data[2] & 1) != 0);
    } else if (type == 0x003C && reading_ && !data.empty()) {  // CONTINUE
      append(data.substr(1), (data[0] & 1) != 0);
    } else if ((type == 0x0221 || type == 0x04BC || type == 0x0236) && cell_ && !reading_) {
      return true;
    } else {
      return finish(false);
    }
    if (left_ == 0) {
      sheet.texts[*cell_] = package::utf16le(units_);
      return finish(true);
    }
    return true;
  }

  // The next STRING record holds the text of this cell.
  void expect(std::pair<std::uint32_t, std::uint32_t> cell) {
    finish(false);
    cell_ = cell;
  }

 private:
  void append(std::string_view chunk, bool wide) {
    const std::size_t count = std::min(left_, chunk.size() / (wide ? 2 : 1));
    if (wide) {
      units_.append(chunk.substr(0, 2 * count));
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        units_.push_back(chunk[i]);
        units_.push_back('\0');
      }
    }
    left_ -= count;
  }

  bool finish(bool taken) {
    cell_.reset();
    reading_ = false;
    return taken;
  }

  bool biff8_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cell_;
  bool reading_ = false;
  std::size_t left_ = 0;
  std::string units_;  // UTF-16LE
};

void read_sheet(std::string_view stream, std::size_t at, bool biff8, SheetCells& sheet) {
  // Only the rows a sheet's text reads are kept: the first `rows_per_sheet` from its top row.
  std::optional<std::uint32_t> top;
  sheet_records(stream, at, [&](std::uint16_t type, std::string_view data) {
    if (cell_record(type) && data.size() >= 6) top = std::min<std::uint32_t>(top.value_or(0xFFFFFFFF), u16(data, 0));
  });
  if (!top) return;
  FormulaText formula_text(biff8);
  sheet_records(stream, at, [&](std::uint16_t type, std::string_view data) {
    if (formula_text.take(type, data, sheet)) return;
    const std::size_t length = data.size();
    if (!cell_record(type) || length < 6) return;
    const std::pair<std::uint32_t, std::uint32_t> cell{u16(data, 0), u16(data, 2)};
    if (cell.first - *top >= workbook::rows_per_sheet) return;
    switch (type) {
      case 0x0203:  // NUMBER
        if (length >= 14) sheet.numbers[cell] = f64(data, 6);
        break;
      case 0x027E:  // RK
        if (length >= 10) sheet.numbers[cell] = rk_value(u32(data, 6));
        break;
      case 0x00BD:  // MULRK: (XF, RK) pairs from the first column on
        for (std::size_t i = 4, column = cell.second; i + 6 + 2 <= length; i += 6, ++column) {
          sheet.numbers[{cell.first, static_cast<std::uint32_t>(column)}] = rk_value(u32(data, i + 2));
        }
        break;
      case 0x0205:  // BOOLERR
        if (length >= 8) sheet.booleans[cell] = bool_or_error(static_cast<std::uint8_t>(data[6]), data[7] != 0);
        break;
      case 0x0006:  // FORMULA, with its cached result
        if (length >= 14) {
          if (u16(data, 12) != 0xFFFF) {
            sheet.numbers[cell] = f64(data, 6);
          } else if (data[6] == 0) {
            formula_text.expect(cell);
          } else if (data[6] == 1 || data[6] == 2) {
            sheet.booleans[cell] = bool_or_error(static_cast<std::uint8_t>(data[8]), data[6] == 2);
          }
        }
        break;
      default:
        break;
    }
  });
}

}  // namespace

std::string_view error_code(std::uint8_t value) {
  switch (value) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return {};
  }
}

Read read(std::string_view file) {
  Read out;
  auto compound = Compound::open(file, out.damaged);
  if (!compound) return out;
  auto stream = compound->stream({"workbook", "book"});
  out.damaged = compound->damaged();
  if (!stream || stream->size() < 8 || u16(*stream, 0) != 0x0809) return out;
  const bool biff8 = u16(*stream, 4) == 0x0600;
  auto& sheets = out.sheets.emplace();
  // The globals: each BOUNDSHEET names a sheet and where its records begin.
  for (std::size_t at = 0; at + 4 <= stream->size();) {
    const std::uint16_t type = u16(*stream, at);
    const std::size_t length = u16(*stream, at + 2);
    if (at + 4 + length > stream->size()) break;
    const std::string_view data = std::string_view(*stream).substr(at + 4, length);
    at += 4 + length;
    if (type == 0x000A) break;
    if (type == 0x002F) {  // FILEPASS: what follows is encrypted
      out.sheets.reset();
      return out;
    }
    if (type == 0x0085 && length >= 7) {
      SheetCells sheet;
      sheet.name = sheet_name(data, 6, biff8);
      read_sheet(*stream, u32(data, 0), biff8, sheet);
      sheets.push_back(std::move(sheet));
    }
  }
  return out;
}

}  // namespace quorvella_core::files::biff

// xls (BIFF in a compound document) through freexl, which opens only paths: the bytes go to a
// private temporary file that is removed whatever happens. freexl has no boolean or error cells
// and writes the serial numbers of dates as ISO texts: those cells come from our own read of the
// BIFF records (core/files/biff).
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <freexl.h>

#include "base/files.hpp"
#include "core/files/biff.hpp"
#include "core/files/sheet.hpp"
#include "core/files/workbook.hpp"

namespace quorvella_core::files::workbook {

namespace {

class TempCopy {
 public:
  explicit TempCopy(std::string_view bytes) {
    path_ = (quorvella_base::temp_folder() / "quorvella-xls-XXXXXX").string();
    const int fd = mkstemp(path_.data());  // mode 0600
    if (fd < 0) {
      path_.clear();
      return;
    }
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok;) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      ok = n > 0;
      if (ok) at += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(path_.c_str());
      path_.clear();
    }
  }
  ~TempCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Handle {
  const void* h = nullptr;
  ~Handle() {
    if (h) freexl_close(h);
  }
};

std::string cell_text(const FreeXL_CellValue& v, TextBudget& held, const biff::SheetCells* raw, unsigned int r,
                      unsigned short c) {
  if (raw != nullptr) {
    const std::pair<std::uint32_t, std::uint32_t> at{r, c};
    if (auto b = raw->booleans.find(at); b != raw->booleans.end()) return b->second;
    // freexl leaves out a formula's cached text.
    if (v.type == FREEXL_CELL_NULL) {
      if (auto t = raw->texts.find(at); t != raw->texts.end()) return held.room(t->second.size()) ? t->second : std::string();
    }
    const bool date = v.type == FREEXL_CELL_DATE || v.type == FREEXL_CELL_DATETIME || v.type == FREEXL_CELL_TIME;
    // A date is written as the serial number it is stored as; a formula's cached number freexl left out too.
    if (date || v.type == FREEXL_CELL_NULL) {
      if (auto n = raw->numbers.find(at); n != raw->numbers.end()) return number_text(n->second);
    }
  }
  switch (v.type) {
    case FREEXL_CELL_INT: return std::to_string(v.value.int_value);
    case FREEXL_CELL_DOUBLE: return number_text(v.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME: {
      // A shared string is copied only when it fits.
      const std::string_view text = v.value.text_value ? v.value.text_value : "";
      return held.room(text.size()) ? std::string(text) : std::string();
    }
    default: return {};
  }
}

std::optional<std::vector<Rows>> sheet_rows(const void* h, unsigned short index, TextBudget& held,
                                            const biff::SheetCells* raw) {
  if (freexl_select_active_worksheet(h, index) != FREEXL_OK) return std::nullopt;
  unsigned int height = 0;
  unsigned short width = 0;
  if (freexl_worksheet_dimensions(h, &height, &width) != FREEXL_OK) return std::nullopt;
  std::vector<Rows> rows;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  for (unsigned int r = 0; r < height && r < end && !held.spent(); ++r) {
    Rows row{r, 1, {}};
    for (unsigned short c = 0; c < width; ++c) {
      FreeXL_CellValue v;
      if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) return std::nullopt;
      add_cell(row.cells, c, 1, cell_text(v, held, raw, r, c), held);
    }
    if (row.cells.empty()) continue;
    if (rows.empty()) end = std::uint64_t{r} + rows_per_sheet;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::optional<Workbook> read_xls(std::string_view bytes, TextBudget& held) {
  using namespace std::string_view_literals;
  if (!bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return std::nullopt;
  // Damage the compound document shows is refused before freexl walks it.
  const auto read = biff::read(bytes);
  if (read.damaged) return std::nullopt;
  const auto& raw = read.sheets;
  TempCopy copy(bytes);
  if (copy.path().empty()) return std::nullopt;
  Handle handle;
  if (freexl_open(copy.path().c_str(), &handle.h) != FREEXL_OK) {
    handle.h = nullptr;  // freexl has released what it opened
    return std::nullopt;
  }
  unsigned int count = 0;
  if (freexl_get_info(handle.h, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) return std::nullopt;
  Workbook out;
  std::size_t next_raw = 0;
  for (unsigned int i = 0; i < count && i <= std::numeric_limits<unsigned short>::max(); ++i) {
    const char* name = nullptr;
    const auto index = static_cast<unsigned short>(i);
    Sheet sheet;
    if (freexl_get_worksheet_name(handle.h, index, &name) == FREEXL_OK && name) sheet.name = name;
    // The same sheets in the same order; else the next of that name.
    const biff::SheetCells* cells = nullptr;
    if (raw && raw->size() == count) {
      cells = &(*raw)[i];
    } else if (raw) {
      for (std::size_t j = next_raw; j < raw->size() && cells == nullptr; ++j) {
        if ((*raw)[j].name == sheet.name) {
          cells = &(*raw)[j];
          next_raw = j + 1;
        }
      }
    }
    sheet.rows = sheet_rows(handle.h, index, held, cells);
    out.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace quorvella_core::files::workbook

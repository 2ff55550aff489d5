#pragma once
// The cells of an xls workbook that freexl can't give as they are stored: booleans and error
// cells (a BOOLERR record, or a formula's cached boolean or error), formulas' cached texts and
// the numbers behind the cells it writes as date texts. Read straight from the BIFF stream in
// the compound document.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvella_core::files::biff {

// A cell's text form by its row and column (both from 0).
using Cells = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

struct SheetCells {
  std::string name;  // UTF-8
  Cells booleans;    // "true", "false", and error codes such as "#DIV/0!"
  Cells texts;       // formulas' cached texts (UTF-8)
  // Number cells and cached formula numbers, of the rows a sheet's text reads (the first
  // `rows_per_sheet` from its first row).
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> numbers;
};

struct Read {
  // A chain of the compound document loops, or it or a table claims more than the file holds.
  bool damaged = false;
  // The workbook's sheets in workbook order; none when the bytes hold no BIFF stream this reads
  // (an encrypted one included).
  std::optional<std::vector<SheetCells>> sheets;
};

// Reads the workbook, holding no more than a few times the file's own size whatever it claims.
Read read(std::string_view file);

// The code an error cell shows; empty for a value no error has.
std::string_view error_code(std::uint8_t value);

}  // namespace quorvella_core::files::biff

#pragma once
// Document fixtures made at test time: PDFs, ZIP archives and the records inside them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvella_test {

// Text placed on a PDF page in Helvetica: x and y from the lower-left corner, in points.
struct PdfText {
  double x, y, size;
  std::string text;  // Latin-1 bytes
};

// A PDF whose objects are the given bodies, numbered from 1 (the first is the catalogue), with
// a correct cross-reference table.
std::string pdf_of_objects(const std::vector<std::string>& objects);

// A PDF of US Letter pages holding the given texts.
std::string tiny_pdf(const std::vector<std::vector<PdfText>>& pages);

// A PDF drawn with cairo in DejaVu Sans: each page's lines from the top, 12 points, 14 apart.
void cairo_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages);

// A ZIP archive (deflated) of the given members, written with libzip.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members);

// A ZIP archive of stored members plus one deflated member that inflates to
// prefix + `repeat` × block + suffix, without ever holding that in memory.
struct Repeated {
  std::string name, prefix, block;
  std::size_t repeat = 0;
  std::string suffix;
};
std::string zip_with_repeated(const std::vector<std::pair<std::string, std::string>>& stored, const Repeated& big);

}  // namespace quorvella_test

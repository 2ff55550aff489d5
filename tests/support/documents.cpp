/*
 * Builds PDF and ZIP fixtures, some through cairo and libzip and some byte by byte where the test
 * needs control of the records. `tiny_pdf` composes object bodies and leaves numbering and offsets
 * to `pdf_of_objects`. `zip_with_repeated` compresses a block once, copies the compressed bytes,
 * and computes the checksum and size of the inflated member by arithmetic, so a small amount of
 * work describes a very large member.
 */
#include "tests/support/documents.hpp"

#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

namespace quorvella_test {

std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's own "N 0
    // obj" line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // The size counts the free entry 0 as well: three objects give `0 4`. Each entry must be exactly
  // 20 bytes, which is why there is a space before the newline.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

std::string tiny_pdf(const std::vector<std::vector<PdfText>>& pages) {
  // 1 catalogue, 2 page tree, 3 font, then a page and its contents for each page.
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& page : pages) {
    // Each page takes two numbers, itself and then its contents. With three objects already there,
    // the first page is 4 with contents 5, and the second is 6 with contents 7.
    const std::size_t page_id = objects.size() + 1;
    kids += fmt::format("{} 0 R ", page_id);
    std::string content;
    for (const auto& t : page) {
      std::string escaped;
      for (char c : t.text) {
        // Parentheses delimit a PDF string and a backslash escapes, so these three need a
        // backslash in front: `a(b` becomes `a\(b`.
        if (c == '(' || c == ')' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
      }
      content += fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET\n", t.size, t.x, t.y, escaped);
    }
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        page_id + 1));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  // The page tree's slot was left empty at the start because its list of pages is complete only
  // now; objects refer to it by number 2, so it can't move.
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  return pdf_of_objects(objects);
}

void cairo_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  for (const auto& page : pages) {
    double y = 72;
    for (const auto& line : page) {
      // Leading spaces indent, as a screenplay's do.
      const auto start = line.find_first_not_of(' ');
      if (start != std::string::npos) {
        // Each leading space moves the text 7.2 points, so ten spaces start it at 72 + 72 = 144.
        cairo_move_to(cr, 72 + 7.2 * static_cast<double>(start), y);
        cairo_show_text(cr, line.c_str() + start);
      }
      // Blank lines draw nothing but still take their 14 points.
      y += 14;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing the surface completes the PDF file.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  // `zip_close` drops the archive's own reference to the buffer; this extra one keeps the finished
  // bytes readable until `zip_source_free`.
  zip_source_keep(buffer);
  for (const auto& [name, bytes] : members) {
    // libzip doesn't copy these bytes and reads them at `zip_close`, so `members` must stay alive
    // and unchanged until then.
    zip_source_t* s = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (zip_file_add(archive, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(archive) < 0) throw std::runtime_error("zip_close");
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  std::string out(st.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

namespace {

// ZIP numbers are little-endian: 0x1234 is written as 34 12. `u32` builds on this, low half first.
void u16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void u32(std::string& out, unsigned long v) {
  u16(out, static_cast<unsigned>(v & 0xFFFF));
  u16(out, static_cast<unsigned>((v >> 16) & 0xFFFF));
}

// Raw deflate of `in`, ending with a full flush so the next piece starts afresh.
std::string deflate_piece(z_stream& z, const std::string& in, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  // A full output buffer may mean that more is waiting, so the loop ends when deflate leaves room
  // in it.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

// `data` holds the bytes as they lie in the archive, while `crc` and `size` describe the member
// once inflated. For stored members the two sizes agree.
struct Entry {
  std::string name, data;
  unsigned method;
  unsigned long crc, size;
};

}  // namespace

// No ZIP64 records are written, so sizes and offsets must fit in 32 bits and the number of members
// in 16.
std::string zip_with_repeated(const std::vector<std::pair<std::string, std::string>>& stored, const Repeated& big) {
  std::vector<Entry> entries;
  for (const auto& [name, data] : stored) {
    entries.push_back(Entry{name, data, 0,
                            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())),
                            data.size()});
  }
  z_stream z{};
  // Negative window bits give raw deflate without the zlib header and trailer, as ZIP members
  // need.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string body = deflate_piece(z, big.prefix, Z_FULL_FLUSH);
  const std::string block = deflate_piece(z, big.block, Z_FULL_FLUSH);
  // After a full flush the same input deflates to the same bytes, so the block repeats as is.
  if (deflate_piece(z, big.block, Z_FULL_FLUSH) != block) throw std::runtime_error("deflate is not repeatable");
  for (std::size_t i = 0; i < big.repeat; ++i) body += block;
  body += deflate_piece(z, big.suffix, Z_FINISH);
  deflateEnd(&z);
  auto crc_of = [](const std::string& s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  unsigned long crc = crc_of(big.prefix);
  const unsigned long block_crc = crc_of(big.block);
  // Combining checksums needs just the length of the appended part, so the repeated text is never
  // built or read.
  for (std::size_t i = 0; i < big.repeat; ++i) crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(big.block.size()));
  crc = crc32_combine(crc, crc_of(big.suffix), static_cast<z_off_t>(big.suffix.size()));
  // A prefix of 10 bytes, a block of 1000 repeated 3 times and a suffix of 5 give 3015.
  const unsigned long size = big.prefix.size() + big.block.size() * big.repeat + big.suffix.size();
  entries.push_back(Entry{big.name, std::move(body), 8, crc, size});

  std::string out, central;
  for (const auto& e : entries) {
    // The central record written below points back to this position, so it is read before the
    // local header is appended.
    const std::size_t offset = out.size();
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, e.method);
    u32(out, 0);
    u32(out, e.crc);
    u32(out, e.data.size());
    u32(out, e.size);
    u16(out, static_cast<unsigned>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;
    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, 20);
    u16(central, 0);
    u16(central, e.method);
    u32(central, 0);
    u32(central, e.crc);
    u32(central, e.data.size());
    u32(central, e.size);
    u16(central, static_cast<unsigned>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += e.name;
  }
  // The closing record needs the start of the central directory, which is the length of `out`
  // before it is appended.
  const std::size_t central_at = out.size();
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<unsigned>(entries.size()));
  u16(out, static_cast<unsigned>(entries.size()));
  u32(out, central.size());
  u32(out, central_at);
  u16(out, 0);
  return out;
}

}  // namespace quorvella_test

// fontconfig, which cairo and poppler start, keeps its caches until the process ends; x265, which
// libheif's encoder starts for HEIC fixtures, keeps one allocation of its own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }

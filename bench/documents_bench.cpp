// Text extraction: `pdf_text` of a 300-page cairo PDF against pdftotext -layout on the same
// file, `sheet_text` of a 10,000 × 10 xlsx against a naive read (the whole sheet member,
// one DOM, every row, then cut at 5,000 rows), and `word_text` of a 20,000-paragraph docx on its
// own (a figure to hold against an earlier build). Peak memory is each run's own, in a child.
#include <filesystem>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "bench/bench_clock.hpp"
#include "core/files/extract.hpp"
#include "core/files/pdf.hpp"
#include "core/files/sheet.hpp"
#include "core/files/word.hpp"
#include "tests/support/command.hpp"
#include "tests/support/documents.hpp"

namespace fs = std::filesystem;
namespace files = quorvella_core::files;
using quorvella_bench::median;
using quorvella_bench::median_ms;
using quorvella_bench::shell;

namespace {

// The peak resident size, in MiB, of a child that does `work` once.
double peak_mib(const std::function<void()>& work) {
  // The work runs in a forked copy, so its peak is separate from the parent's. The copy begins
  // with the memory the parent already holds, which is why the sheet figures are printed with a
  // baseline.
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    // `_exit` skips exit handlers and stdio flushing, so text the parent had buffered before the
    // fork is not printed a second time by the child.
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  // `wait4` reports the usage of this one child. `getrusage(RUSAGE_CHILDREN)` would give the
  // largest of all children reaped so far, and an earlier heavy one would hide a later light one.
  wait4(pid, &status, 0, &usage);
  // Linux gives `ru_maxrss` in KiB, so 51,200 becomes 50.0 MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Ends the benchmark on a failed extraction, so that a quick error is never timed as a quick
// result.
void must(const quorvella_core::Result<std::string>& r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().to_string());
    std::exit(1);
  }
}

// The reference reader goes straight to the fixed member name and takes each `<v>` as it stands. A
// shared-string cell therefore yields its index: B1 of the generated sheet gives "2", not "name
// 2", and sharedStrings.xml is never opened.
std::string naive_sheet_text(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. The archive only borrows `bytes`, which must stay
  // alive until the archive is discarded.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_stat_t st;
  // The stat supplies the uncompressed size, so the string can be sized once and filled by a
  // single read.
  zip_stat(archive, "xl/worksheets/sheet1.xml", 0, &st);
  std::string xml(st.size, '\0');
  zip_file_t* f = zip_fopen(archive, "xl/worksheets/sheet1.xml", 0);
  zip_fread(f, xml.data(), xml.size());
  zip_fclose(f);
  // Discarding closes the archive without writing anything and also releases the source, which the
  // archive took over when it was opened.
  zip_discard(archive);
  zip_error_fini(&error);
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size());
  std::vector<std::string> rows;
  for (auto row : doc.child("worksheet").child("sheetData").children("row")) {
    std::string line;
    for (auto c : row.children("c")) {
      if (!line.empty()) line.push_back('\t');
      line += c.child("v").text().get();
    }
    rows.push_back(std::move(line));
  }
  std::string out = "## Sheet\n";
  // The cut comes only after all the rows have been parsed and built, so the reference pays for
  // 10,000 rows to return 5,000.
  for (std::size_t i = 0; i < rows.size() && i < 5000; ++i) out += rows[i] + "\n";
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // One `pdf_text` as a process of its own, writing its text as pdftotext does.
  if (argc == 4 && std::string(argv[1]) == "pdf") {
    // Reading the PDF and writing the text both fall inside the process, as they do for pdftotext,
    // so the two launches cover the same work.
    auto r = files::pdf_text(quorvella_test::read_file(argv[2]));
    if (!r) return 1;
    quorvella_test::write_file(argv[3], r.value().text.value_or(""));
    return 0;
  }
  // The process id in the name keeps two benchmarks running at once out of each other's files.
  fs::path dir = fs::temp_directory_path() / fmt::format("quorvella-documents-bench-{}", getpid());
  fs::create_directories(dir);

  // 300 pages of a screenplay: headings, action, indented names and dialogue.
  std::vector<std::vector<std::string>> pages;
  for (int p = 0; p < 300; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < 48; ++l) {
      switch (l % 4) {
        case 0: lines.push_back(fmt::format("INT. ROOM {} - NIGHT", p * 48 + l)); break;
        case 1: lines.push_back("Rain runs down the window while the kettle starts to sing."); break;
        case 2: lines.push_back(std::string(20, ' ') + "MARGARET"); break;
        default: lines.push_back(std::string(10, ' ') + "You said you would be home by nine."); break;
      }
    }
    pages.push_back(std::move(lines));
  }
  const fs::path pdf = dir / "script.pdf";
  quorvella_test::cairo_pdf(pdf, pages);
  const std::string pdf_bytes = quorvella_test::read_file(pdf);
  const std::string pdftotext = fmt::format("pdftotext -layout '{}' '{}'", pdf.string(), (dir / "script.txt").string());

  // Works from bytes already in memory, so the warm figure leaves out process start and file
  // reading.
  auto ours_pdf = [&] {
    auto r = files::pdf_text(pdf_bytes);
    if (!r || !r.value().text) std::exit(1);
  };
  // One untimed round of each side comes first, so that neither measured series begins with a cold
  // file cache.
  ours_pdf();
  shell(pdftotext);
  const std::string ours_command =
      quorvella_bench::self(fmt::format("pdf '{}' '{}'", pdf.string(), (dir / "ours.txt").string()));
  // Ours and the tool take turns, so a change in the machine's load meets both alike.
  const int runs = 9;
  std::vector<double> warm_times, ours_times, tool_times;
  for (int i = 0; i < runs; ++i) {
    // Each call takes a single sample. The median over the nine rounds is taken after the loop,
    // which is what lets the three kinds of run alternate.
    warm_times.push_back(median_ms(1, ours_pdf));
    ours_times.push_back(median_ms(1, [&] { shell(ours_command); }));
    tool_times.push_back(median_ms(1, [&] { shell(pdftotext); }));
  }
  const double warm_pdf_ms = median(warm_times);
  const double ours_pdf_ms = median(ours_times);
  const double tool_ms = median(tool_times);
  const std::string self_exe = fs::read_symlink("/proc/self/exe").string();
  // The forked child replaces itself with the program, so the process that `wait4` reaps is the
  // extractor itself and not a shell standing in front of it.
  const double ours_pdf_mib = peak_mib([&] {
    execl(self_exe.c_str(), self_exe.c_str(), "pdf", pdf.c_str(), (dir / "ours.txt").c_str(), nullptr);
  });
  const double tool_mib = peak_mib([&] {
    execlp("pdftotext", "pdftotext", "-layout", pdf.c_str(), (dir / "script.txt").c_str(), nullptr);
  });

  // 10,000 rows of 10 cells: numbers, and shared strings in every other column.
  std::string rows, strings = "<sst>";
  // One hundred strings, since the cells refer to them by `(r + c) % 100`, which stays within 0 to
  // 99.
  for (int i = 0; i < 100; ++i) strings += fmt::format("<si><t>name {}</t></si>", i);
  strings += "</sst>";
  for (int r = 1; r <= 10000; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 10; ++c) {
      const char col = static_cast<char>('A' + c);
      // Columns B, D, F, H and J hold string indexes and the others hold numbers. For row 7, C7 is
      // 72.2, from 7 * 10 + 2 and column 2.
      if (c % 2) {
        rows += fmt::format("<c r=\"{}{}\" t=\"s\"><v>{}</v></c>", col, r, (r + c) % 100);
      } else {
        rows += fmt::format("<c r=\"{}{}\"><v>{}.{}</v></c>", col, r, r * 10 + c, c);
      }
    }
    rows += "</row>";
  }
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // The parts are linked by relationships: the package points to the workbook, and the workbook's
  // own list maps r1 to the sheet and r2 to the strings. The sheet's `r:id` is looked up in that
  // second list, so it does not clash with the package's r1.
  const std::string book = quorvella_test::zip_of({
      {"_rels/.rels", "<Relationships><Relationship Id=\"r1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns:r=\"" + rel + "\"><sheets><sheet name=\"Sheet\" sheetId=\"1\" r:id=\"r1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"r1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                                     "<Relationship Id=\"r2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml", strings},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
  });
  auto ours_sheet = [&] { must(files::sheet_text(book)); };
  auto naive = [&] {
    // Checking the size catches a read that came back nearly empty, which would otherwise count as
    // a very fast one.
    if (naive_sheet_text(book).size() < 100) std::exit(1);
  };
  ours_sheet();
  naive();
  const int sheet_runs = 9;
  const double ours_sheet_ms = median_ms(sheet_runs, ours_sheet);
  const double naive_ms = median_ms(sheet_runs, naive);
  const double ours_sheet_mib = peak_mib(ours_sheet);
  const double naive_mib = peak_mib(naive);
  // A child that does nothing shows how much memory comes from this program alone, to be read
  // against the two sheet peaks.
  const double base_mib = peak_mib([] {});

  // 20,000 paragraphs as a word processor writes them: properties, runs, a tab, a break.
  std::string body;
  for (int p = 0; p < 20000; ++p) {
    // Each paragraph splits its text over several runs and includes an escaped ampersand and a
    // preserved trailing space, so the extractor has to join, decode and keep whitespace 20,000
    // times.
    body += fmt::format(
        "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/><w:spacing w:after=\"120\"/></w:pPr>"
        "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t>Scene {}</w:t></w:r><w:r><w:tab/></w:r>"
        "<w:r><w:t xml:space=\"preserve\">Rain runs down the window &amp; the kettle starts to sing. </w:t></w:r>"
        "<w:r><w:br/><w:t>MARGARET: You said you would be home by nine.</w:t></w:r></w:p>",
        p);
  }
  const std::string docx = quorvella_test::zip_of(
      {{"word/document.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
            "<w:sectPr/></w:body></w:document>"}});
  auto ours_word = [&] { must(files::word_text(docx)); };
  ours_word();
  const int word_runs = 9;
  const double ours_word_ms = median_ms(word_runs, ours_word);
  const double ours_word_mib = peak_mib(ours_word);

  fmt::print("pdf_text of a 300-page cairo PDF ({} KiB), median of {} runs\n", pdf_bytes.size() / 1024, runs);
  fmt::print("  ours (a process):   {:8.1f} ms  peak {:6.1f} MiB\n", ours_pdf_ms, ours_pdf_mib);
  fmt::print("  ours (a warm call): {:8.1f} ms\n", warm_pdf_ms);
  // Here a ratio below 1 means ours is faster. The sheet ratio further down is the other way up,
  // naive over ours, so there a value above 1 favours ours.
  fmt::print("  pdftotext -layout:  {:8.1f} ms  peak {:6.1f} MiB   ours / pdftotext = {:.2f}\n", tool_ms, tool_mib,
             ours_pdf_ms / tool_ms);
  fmt::print("sheet_text of 10,000 rows x 10 columns ({} KiB), median of {} runs (peaks include {:.1f} MiB of this program)\n",
             book.size() / 1024, sheet_runs, base_mib);
  fmt::print("  ours:               {:8.1f} ms  peak {:6.1f} MiB\n", ours_sheet_ms, ours_sheet_mib);
  fmt::print("  naive DOM read:     {:8.1f} ms  peak {:6.1f} MiB   naive / ours = {:.2f}\n", naive_ms, naive_mib,
             naive_ms / ours_sheet_ms);
  fmt::print("word_text of 20,000 paragraphs ({} KiB, {} KiB of XML), median of {} runs\n", docx.size() / 1024,
             body.size() / 1024, word_runs);
  fmt::print("  ours:               {:8.1f} ms  peak {:6.1f} MiB\n", ours_word_ms, ours_word_mib);
  fs::remove_all(dir);
  return 0;
}

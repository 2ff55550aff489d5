#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/files/budget.hpp"
#include "core/files/extract.hpp"
#include "core/files/sheet.hpp"
#include "tests/support/command.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace files = quorvella_core::files;
using Members = std::vector<std::pair<std::string, std::string>>;

const std::string cast = "## Cast\nName\tAge\nAnn\t30\nBob\t41.5\n\n";
const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string text_of(const std::string& bytes) {
  auto out = files::extract("sheet", bytes);
  EXPECT_TRUE(out.has_value()) << (out.has_value() ? "" : out.error().to_string());
  return out.has_value() ? out.value().text.value_or("<none>") : "<refused>";
}

// The package parts an xlsx or xlsb needs: sheets named with their members' bodies.
Members package(const std::string& ext, const std::vector<std::pair<std::string, std::string>>& sheets,
                const std::string& workbook, const std::string& strings) {
  Members m{{"_rels/.rels", "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                            "<Relationship Id=\"rId1\" Type=\"" + rel_ns + "/officeDocument\" Target=\"xl/workbook." + ext + "\"/></Relationships>"},
            {"xl/workbook." + ext, workbook}};
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const bool chart = sheets[i].first.starts_with("chart");
    rels += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Type=\"" + rel_ns + (chart ? "/chartsheet" : "/worksheet") +
            "\" Target=\"worksheets/sheet" + std::to_string(i + 1) + "." + ext + "\"/>";
    m.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + "." + ext, sheets[i].second);
  }
  if (!strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + rel_ns + "/sharedStrings\" Target=\"/xl/sharedStrings." + ext + "\"/>";
    m.emplace_back("xl/sharedStrings." + ext, strings);
  }
  m.emplace_back("xl/_rels/workbook." + ext + ".rels", rels + "</Relationships>");
  return m;
}

std::string sheet_xml(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         rows + "</sheetData></worksheet>";
}

Members xlsx_members(const std::vector<std::pair<std::string, std::string>>& sheets, const std::vector<std::string>& strings = {}) {
  std::string book = "<?xml version=\"1.0\"?><workbook xmlns:r=\"" + rel_ns + "\"><sheets>";
  for (std::size_t i = 0; i < sheets.size(); ++i)
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  book += "</sheets></workbook>";
  std::string sst;
  if (!strings.empty()) {
    sst = "<sst>";
    for (const auto& s : strings) sst += "<si><t>" + s + "</t></si>";
    sst += "</sst>";
  }
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& [name, rows] : sheets) bodies.emplace_back(name, sheet_xml(rows));
  return package("xml", bodies, book, sst);
}

std::string xlsx(const std::vector<std::pair<std::string, std::string>>& sheets, const std::vector<std::string>& strings = {}) {
  return quorvella_test::zip_of(xlsx_members(sheets, strings));
}

// BIFF12 records: a type and a size as 7-bit varints, then the body.
std::string varint(std::uint32_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
std::string record(std::uint32_t type, const std::string& body) { return varint(type) + varint(static_cast<std::uint32_t>(body.size())) + body; }
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string wide(const std::string& ascii) {
  std::string out = u32(static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
std::string row(std::uint32_t r) { return record(0, u32(r) + std::string(9, '\0')); }
std::string cell(std::uint32_t type, std::uint32_t col, const std::string& value) { return record(type, u32(col) + u32(0) + value); }

std::string xlsb(const std::vector<std::pair<std::string, std::string>>& sheets, const std::vector<std::string>& strings) {
  std::string book = record(131, "");  // BrtBeginBook
  for (std::size_t i = 0; i < sheets.size(); ++i)
    book += record(156, u32(0) + u32(static_cast<std::uint32_t>(i + 1)) + wide("rId" + std::to_string(i + 1)) + wide(sheets[i].first));
  std::string sst;
  for (const auto& s : strings) sst += record(19, std::string(1, '\0') + wide(s));
  return quorvella_test::zip_of(package("bin", sheets, book, sst));
}

std::string cast_xlsb_sheet() {
  return record(145, "") + row(0) + cell(7, 0, u32(0)) + cell(7, 1, u32(1)) + row(1) + cell(7, 0, u32(2)) +
         cell(2, 1, u32((30 << 2) | 2)) + row(3) + cell(7, 0, u32(3)) + cell(5, 1, f64(41.5)) + record(146, "");
}

std::string ods(const std::string& tables) {
  return quorvella_test::zip_of(
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>" +
            tables + "</office:spreadsheet></office:body></office:document-content>"}});
}

std::string ods_text(const std::string& t) {
  return "<table:table-cell office:value-type=\"string\"><text:p>" + t + "</text:p></table:table-cell>";
}
std::string ods_number(const std::string& v) {
  return "<table:table-cell office:value-type=\"float\" office:value=\"" + v + "\"><text:p>" + v + "</text:p></table:table-cell>";
}

std::string made_by(const std::string& script, const std::string& file) {
  quorvella_test::TempDir dir;
  auto made = quorvella_test::run({"/usr/bin/python3", "-c", script, (dir / file).string()});
  EXPECT_EQ(made.status, 0) << script;
  return quorvella_test::read_file(dir / file);
}

TEST(SheetText, TheCastSheetReadsAlikeInEveryForm) {
  const std::string xlsx_cast = xlsx({{"Cast",
                                       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                                       "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\"><v>30</v></c></row>"
                                       "<row r=\"3\"><c r=\"A3\" s=\"1\"/></row>"
                                       "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>3</v></c><c r=\"B4\"><v>41.5</v></c></row>"}},
                                     {"Name", "Age", "Ann", "Bob"});
  const std::string xlsb_cast = xlsb({{"Cast", cast_xlsb_sheet()}}, {"Name", "Age", "Ann", "Bob"});
  const std::string ods_cast = ods(
      "<table:table table:name=\"Cast\"><table:table-row>" + ods_text("Name") + ods_text("Age") +
      "</table:table-row><table:table-row>" + ods_text("Ann") + ods_number("30") +
      "</table:table-row><table:table-row><table:table-cell table:number-columns-repeated=\"2\"/></table:table-row>"
      "<table:table-row>" + ods_text("Bob") + ods_number("41.5") +
      "<table:table-cell table:number-columns-repeated=\"16382\"/></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048572\"><table:table-cell table:number-columns-repeated=\"16384\"/>"
      "</table:table-row></table:table>");
  const std::string rows = "[['Name', 'Age'], ['Ann', 30], [], ['Bob', 41.5]]";
  const std::string xls_cast = made_by(
      "import sys, xlwt\nb = xlwt.Workbook()\ns = b.add_sheet('Cast')\n"
      "for r, row in enumerate(" + rows + "):\n  for c, v in enumerate(row): s.write(r, c, v)\nb.save(sys.argv[1])\n",
      "cast.xls");
  const std::string openpyxl_cast = made_by(
      "import sys, openpyxl\nb = openpyxl.Workbook()\ns = b.active\ns.title = 'Cast'\n"
      "for r, row in enumerate(" + rows + "):\n  for c, v in enumerate(row): s.cell(row=r + 1, column=c + 1, value=v)\n"
      "b.save(sys.argv[1])\n",
      "cast.xlsx");
  const std::string odfpy_cast = made_by(
      "import sys\nfrom odf.opendocument import OpenDocumentSpreadsheet\nfrom odf.table import Table, TableRow, TableCell\n"
      "from odf.text import P\nd = OpenDocumentSpreadsheet()\nt = Table(name='Cast')\n"
      "for row in " + rows + ":\n  tr = TableRow()\n  for v in row:\n"
      "    c = TableCell(valuetype='float', value=v) if not isinstance(v, str) else TableCell(valuetype='string')\n"
      "    c.addElement(P(text=str(v)))\n    tr.addElement(c)\n  t.addElement(tr)\n"
      "d.spreadsheet.addElement(t)\nd.save(sys.argv[1])\n",
      "cast.ods");
  const std::pair<const char*, const std::string*> forms[] = {
      {"xlsx", &xlsx_cast}, {"xlsb", &xlsb_cast}, {"ods", &ods_cast},
      {"xls from xlwt", &xls_cast}, {"xlsx from openpyxl", &openpyxl_cast}, {"ods from odfpy", &odfpy_cast},
  };
  for (const auto& [what, bytes] : forms) EXPECT_EQ(text_of(*bytes), cast) << what;
}

TEST(SheetText, SeparatedValuesStayText) {
  const std::pair<std::string, std::string> cases[] = {
      {"name,age\r\nAnn,30\r\n", "name,age\nAnn,30\n"},
      {"PK,1\nPK,2\n", "PK,1\nPK,2\n"},
      {"a\tb\r\r", "a\tb\r\r"},
      {"P", "P"},
      {"", ""},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(text_of(bytes), want) << bytes;
}

TEST(SheetText, AWorkbookSignatureNoReaderTakesIsRefused) {
  using namespace std::string_literals;
  for (const std::string& bytes : {"PK\x03\x04 no archive"s, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 no workbook"s}) {
    auto out = files::extract("sheet", bytes);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(*out.error().text(), "That spreadsheet can't be read; it may be damaged or password-protected");
  }
}

TEST(SheetText, CellTextForms) {
  const std::string book = xlsx(
      {{"Forms",
        "<row r=\"1\"><c r=\"A1\" t=\"b\"><v>1</v></c><c r=\"B1\" t=\"b\"><v>0</v></c><c r=\"C1\" t=\"e\"><v>#DIV/0!</v></c>"
        "<c r=\"D1\" t=\"d\"><v>2024-05-01T00:00:00</v></c><c r=\"E1\"><v>45413</v></c><c r=\"F1\"><v>1E20</v></c>"
        "<c r=\"G1\"><v>1e-7</v></c><c r=\"H1\" t=\"str\"><v>a &amp; b</v></c></row>"
        "<row r=\"2\"><c r=\"C2\" t=\"inlineStr\"><is><t>tab\there</t></is></c><c r=\"D2\" t=\"inlineStr\"><is><r><t>line\n</t></r>"
        "<r><t>break</t></r><rPh><t>skip</t></rPh></is></c><c r=\"E2\" t=\"inlineStr\"><is><t>  </t></is></c></row>"
        "<row r=\"3\"><c r=\"A3\"/><c r=\"B3\" s=\"2\"/></row>"
        "<row r=\"4\"><c r=\"B4\"><v>-2.5</v></c><c><v>7</v></c></row>"}});
  EXPECT_EQ(text_of(book),
            "## Forms\ntrue\tfalse\t#DIV/0!\t2024-05-01T00:00:00\t45413\t100000000000000000000\t0.0000001\ta & b\n"
            "\t\ttab here\tline break\n\t-2.5\t7\n\n");
  const std::pair<double, std::string> numbers[] = {{30, "30"}, {41.5, "41.5"}, {0.1, "0.1"}, {-0.25, "-0.25"}, {1e15, "1000000000000000"}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(files::number_text(v), want);
}

// An old xls holds dates as serial numbers of its own date system, and booleans and errors as
// cells freexl has no type for: each is written as stored.
TEST(SheetText, OldXlsDatesAreTheirSerialNumbersAndBooleansAndErrorsTheirTexts) {
  const auto book = [](bool dates_1904) {
    return made_by(std::string("import sys, xlwt, datetime\nb = xlwt.Workbook()\nb.dates_1904 = ") +
                       (dates_1904 ? "True" : "False") +
                       "\ns = b.add_sheet('Forms')\nf = lambda n: xlwt.easyxf(num_format_str=n)\n"
                       "s.write(0, 0, datetime.date(2024, 5, 1), f('YYYY-MM-DD'))\n"
                       "s.write(0, 1, datetime.datetime(2024, 5, 1, 18, 0), f('YYYY-MM-DD HH:MM:SS'))\n"
                       "s.write(0, 2, datetime.time(6, 0), f('HH:MM:SS'))\n"
                       "s.write(0, 3, True)\ns.write(0, 4, False)\n"
                       "s.row(0).set_cell_error(5, 0x07)\ns.row(0).set_cell_error(6, 0x2A)\ns.write(0, 7, 30)\n"
                       "s.write(1, 1, 'after')\nb.save(sys.argv[1])\n",
                   "forms.xls");
  };
  EXPECT_EQ(text_of(book(false)), "## Forms\n45413\t45413.75\t0.25\ttrue\tfalse\t#DIV/0!\t#N/A\t30\n\tafter\n\n");
  EXPECT_EQ(text_of(book(true)), "## Forms\n43951\t43951.75\t0.25\ttrue\tfalse\t#DIV/0!\t#N/A\t30\n\tafter\n\n");
}

// A formula's cached text stands in the STRING record after it, Latin-1 or UTF-16, and a long one
// goes on in CONTINUE records that each choose their form again.
TEST(SheetText, OldXlsFormulasGiveTheirCachedTexts) {
  const std::string book = made_by(
      "import sys, struct, xlwt\nfrom xlwt import Cell\n"
      "texts = {(0, 0): [(False, 'caf\\xe9 & co')], (0, 1): [(True, '\u811a\u672c \U0001F600')],\n"
      "         (0, 2): [(False, 'one '), (True, '\u0434\u0432\u0430'), (False, ' three')], (1, 0): [(True, 'tab\\there')],\n"
      "         (1, 2): [(False, '')]}\n"
      "rec = lambda t, data: struct.pack('<2H', t, len(data)) + data\n"
      "form = lambda wide, s: s.encode('utf-16-le') if wide else s.encode('latin-1')\n"
      "def biff(self):\n"
      "  chunks = texts[(self.rowx, self.colx)]\n"
      "  total = sum(len(s.encode('utf-16-le')) // 2 for _, s in chunks)\n"
      "  out = rec(6, struct.pack('<3HQHL', self.rowx, self.colx, self.xf_idx, 0xFFFF000000000000, 0, 0) + self.frmla.rpn())\n"
      "  out += rec(0x207, struct.pack('<HB', total, chunks[0][0]) + form(*chunks[0]))\n"
      "  for wide, s in chunks[1:]: out += rec(0x3C, struct.pack('<B', wide) + form(wide, s))\n"
      "  return out\n"
      "Cell.FormulaCell.get_biff_data = biff\n"
      "b = xlwt.Workbook()\ns = b.add_sheet('Formulas')\n"
      "for r, c in texts: s.write(r, c, xlwt.Formula('\"x\"'))\n"
      "s.write(1, 1, 'plain')\nb.save(sys.argv[1])\n",
      "formulas.xls");
  EXPECT_EQ(text_of(book), "## Formulas\ncaf\u00e9 & co\t\u811a\u672c \U0001F600\tone \u0434\u0432\u0430 three\ntab here\tplain\n\n");
}

TEST(SheetText, SheetsWithoutCellsOrThatCannotBeReadAreHandledEachAlone) {
  const std::string book = xlsx({{"Empty", ""}, {"chart1", ""}, {"Bad index", "<row r=\"1\"><c t=\"s\"><v>9</v></c></row>"},
                                 {"Broken", "<row><c><v>1</v></row>"}, {"Last", "<row><c><v>1</v></c></row>"}},
                                {"only"});
  EXPECT_EQ(text_of(book), "## Empty\n\n## Last\n1\n\n");
}

TEST(SheetText, OnlyTheFirstFiveThousandRowsAreRead) {
  std::string rows;
  for (int r = 1; r <= 6000; ++r) rows += "<row r=\"" + std::to_string(r + 2) + "\"><c r=\"B" + std::to_string(r + 2) + "\"><v>" + std::to_string(r) + "</v></c></row>";
  const std::string text = text_of(xlsx({{"Long", rows}}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5002);
  EXPECT_NE(text.find("\n5000\n\n"), std::string::npos);
  EXPECT_EQ(text.find("5001"), std::string::npos);
}

// The cut finds row tags by name across the member's chunks: prefixed tags count, other
// elements and text that hold the letters don't.
TEST(SheetText, TheRowCutCountsRowTagsWhateverTheirPrefix) {
  std::string rows = "<rows/><x:rowx/>";
  for (int r = 1; r <= 6000; ++r) {
    const std::string n = std::to_string(r);
    rows += "<x:row r=\"" + n + "\"><x:c r=\"A" + n + "\" t=\"inlineStr\"><x:is><x:t>arrow row x:row</x:t></x:is></x:c><x:c r=\"B" + n +
            "\"><x:v>" + n + "</x:v></x:c></x:row>";
  }
  const std::string member = "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData>" +
                             rows + "</x:sheetData></x:worksheet>";
  const std::string text = text_of(xlsx({{"Long", member}}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5002);
  EXPECT_NE(text.find("\narrow row x:row\t5000\n\n"), std::string::npos);
  EXPECT_EQ(text.find("\t5001"), std::string::npos);
}

TEST(SheetText, AMillionRowSheetIsNeverInflatedWhole) {
  // 1,048,576 rows, a few kilobytes on disk.
  auto m = xlsx_members({{"Rows", ""}});
  std::erase_if(m, [](const auto& p) { return p.first == "xl/worksheets/sheet1.xml"; });
  const std::string book = quorvella_test::zip_with_repeated(
      m, {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>", "<row><c><v>1</v></c></row>", 1048576, "</sheetData></worksheet>"});
  const std::string text = text_of(book);
  EXPECT_EQ(std::count(text.begin(), text.end(), '1'), 5000);
}

TEST(SheetText, OneCellAtTheLastAddressIsOneCell) {
  EXPECT_EQ(text_of(xlsx({{"Far", "<row r=\"1048576\"><c r=\"XFD1048576\"><v>9</v></c></row>"}})), "## Far\n9\n\n");
  EXPECT_EQ(text_of(xlsx({{"Past", "<row r=\"1\"><c r=\"XFE1\"><v>9</v></c><c r=\"A1\"><v>1</v></c></row>"}})), "## Past\n1\n\n");
}

TEST(SheetText, XlsbRecordsThatRunPastTheMemberSkipTheSheet) {
  std::string cut = cast_xlsb_sheet();
  cut = cut.substr(0, cut.size() - 6) + record(6, u32(0) + u32(0) + u32(1000));  // a string longer than its record
  std::string overrun = record(145, "") + row(0) + varint(5) + varint(4000) + u32(0);  // a size past the end
  const std::string book = xlsb({{"Cut", cut}, {"Overrun", overrun}, {"Cast", cast_xlsb_sheet()}, {"Bad index", row(0) + cell(7, 0, u32(99))}},
                                {"Name", "Age", "Ann", "Bob"});
  EXPECT_EQ(text_of(book), cast);
}

TEST(SheetText, OdsRepeatsAreCountsAndNotesAreLeftOut) {
  const std::string book = ods(
      "<table:table table:name=\"Rep\"><table:table-row table:number-rows-repeated=\"1000000\">"
      "<table:table-cell table:number-columns-repeated=\"3\" office:value-type=\"string\"><text:p>x</text:p></table:table-cell>"
      "</table:table-row></table:table>"
      "<table:table table:name=\"Kinds &amp; text\"><table:table-row>"
      "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-05-01\"/>"
      "<table:table-cell office:value-type=\"time\" office:time-value=\"PT01H30M00S\"/>"
      "<table:table-cell office:value-type=\"percentage\" office:value=\"0.25\"/>"
      "<table:table-cell office:value-type=\"string\"><office:annotation><text:p>note</text:p></office:annotation>"
      "<text:p>a<text:s text:c=\"2\"/>b<text:tab/>c</text:p><text:p>d<text:span> e</text:span></text:p></table:table-cell>"
      "</table:table-row></table:table>");
  const std::string text = text_of(book);
  const std::string rep = "## Rep\n" + [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "x\tx\tx\n";
    return s;
  }() + "\n";
  EXPECT_EQ(text, rep + "## Kinds & text\ntrue\t2024-05-01\tPT01H30M00S\t0.25\ta  b c d e\n\n");
}

// The exit code of `body` run in a child whose address space may grow by at most `headroom`
// past what it had; 9 the limit couldn't be set; 128 and more the signal that ended the child.
int in_bounded_child(rlim_t headroom, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{now + headroom, now + headroom};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(9);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a hostile document's extraction came to in a child whose address space may grow by at
// most 1 GiB: 0 text within the budget, ended by the cut line when `cut`; 1 refused; 2 too
// long; 3 no cut line; anything else the child died (out of memory).
int extracted_in_bounded_child(const std::string& kind, const std::string& bytes, bool cut) {
  return in_bounded_child(rlim_t{1} << 30, [&] {
    auto out = files::extract(kind, bytes);
    if (!out.has_value()) return 1;
    const std::string text = out.value().text.value_or("");
    if (text.size() > files::text_budget + files::cut_line.size() + 2) return 2;
    const std::string end = std::string(files::cut_line) + "\n";
    if (cut && !text.ends_with(end)) return 3;
    if (!cut && text.find(files::cut_line) != std::string::npos) return 3;
    return 0;
  });
}

std::string ods_content_start() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>";
}

TEST(TextBudget, SmallHostileFilesAreCutAtTheBudgetWithinBoundedMemory) {
  const std::string ods_end = "</office:spreadsheet></office:body></office:document-content>";
  // A million rows of 16,384 columns of a kilobyte: 80 GiB of text from a few kilobytes.
  const std::string repeats = ods("<table:table table:name=\"R\"><table:table-row table:number-rows-repeated=\"1048576\">"
                                  "<table:table-cell table:number-columns-repeated=\"16384\" office:value-type=\"string\"><text:p>" +
                                  std::string(1000, 'x') + "</text:p></table:table-cell></table:table-row></table:table>");
  // One cell of 2.5 million runs of 1,024 spaces.
  const std::string spaces = quorvella_test::zip_with_repeated(
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}},
      {"content.xml",
       ods_content_start() + "<table:table table:name=\"S\"><table:table-row><table:table-cell office:value-type=\"string\"><text:p>a",
       "<text:s text:c=\"1024\"/>", 2500000, "b</text:p></table:table-cell></table:table-row></table:table>" + ods_end});
  // 5,000 rows of 100 cells that each name one shared string of 64 KiB: 32 GiB.
  auto shared_members = xlsx_members({{"Shared", ""}}, {std::string(65536, 'y')});
  std::erase_if(shared_members, [](const auto& p) { return p.first == "xl/worksheets/sheet1.xml"; });
  std::string hundred = "<row>";
  for (int i = 0; i < 100; ++i) hundred += "<c t=\"s\"><v>0</v></c>";
  hundred += "</row>";
  const std::string shared = quorvella_test::zip_with_repeated(
      shared_members, {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>", hundred, 5000, "</sheetData></worksheet>"});
  // The same in the binary form: one row of 16,384 cells naming one shared string.
  std::string wide_row = record(145, "") + row(0);
  for (std::uint32_t c = 0; c < 16384; ++c) wide_row += cell(7, c, u32(0));
  const std::string shared_xlsb = xlsb({{"Wide", wide_row + record(146, "")}}, {std::string(65536, 'z')});
  // A body nested a million deep around one paragraph.
  const std::string nested = quorvella_test::zip_with_repeated(
      {}, {"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>", "<w:sdt>", 1000000, "<w:p><w:r><w:t>deep</w:t></w:r></w:p>" + [] {
             std::string closing;
             for (int i = 0; i < 1000000; ++i) closing += "</w:sdt>";
             return closing;
           }() + "</w:body></w:document>"});
  // Invalid bytes grow threefold into replacement characters.
  const std::string invalid(20 << 20, '\xff');

  struct Case {
    const char* what;
    std::string kind;
    const std::string& bytes;
    bool cut;
  };
  const Case cases[] = {
      {"ods repeated rows and columns", "sheet", repeats, true},
      {"ods runs of spaces", "sheet", spaces, true},
      {"xlsx shared strings", "sheet", shared, true},
      {"xlsb shared strings", "sheet", shared_xlsb, true},
      {"deep nesting", "docx", nested, false},
      {"invalid text", "text", invalid, true},
  };
  for (const Case& c : cases) EXPECT_EQ(extracted_in_bounded_child(c.kind, c.bytes, c.cut), 0) << c.what;
}

// An xls whose compound document claims an allocation table past the file or whose sector
// chains come back on themselves: refused, its read held to a few mebibytes.
TEST(TextBudget, AnXlsWhoseChainsLoopIsRefusedWithinBoundedMemory) {
  // The root's small-stream chain and the directory's are made to come back to a sector; the
  // table is listed again and again through added sectors, so a loop read to the table's length
  // would run to gigabytes.
  const auto hostile = [](const std::string& variant) {
    return made_by(
        "import sys, struct, xlwt\nb = xlwt.Workbook()\nb.add_sheet('Cast').write(0, 0, 'Ann')\nb.save(sys.argv[1])\n"
        "d = bytearray(open(sys.argv[1], 'rb').read())\nvariant = '" + variant + "'\n"
        "u32 = lambda at: struct.unpack_from('<I', d, at)[0]\nput = lambda at, v: struct.pack_into('<I', d, at, v)\n"
        "count = (len(d) - 512) // 512\nfat0 = u32(0x4C)\nk = (480 * 1024 - len(d)) // 512\n"
        "for i in range(k): d += struct.pack('<128I', *([fat0] * 127 + [count + i + 1 if i + 1 < k else 0xFFFFFFFE]))\n"
        "for i in range(u32(0x2C), 109): put(0x4C + 4 * i, fat0)\n"
        "put(0x2C, 109 + 127 * k if variant == 'past' else count + k)\nput(0x44, count)\n"
        "put((fat0 + 1) * 512 + 4 * count, count)\n"
        "root = (u32(0x30) + 1) * 512\n"
        "if variant == 'directory': put((fat0 + 1) * 512 + 4 * u32(0x30), count)\n"
        "else: put(root + 0x74, count); put(root + 0x78, 0xFFFFFFF0)\n"
        "open(sys.argv[1], 'wb').write(d)\n",
        "hostile.xls");
  };
  const std::string refused = "That spreadsheet can't be read; it may be damaged or password-protected";
  for (const std::string variant : {"past", "mini", "directory"}) {
    const std::string bytes = hostile(variant);
    EXPECT_LT(bytes.size(), std::size_t{512} << 10) << variant;
    // 0 refused as unreadable, 3 read, 4 refused otherwise; out of memory, the sanitizer's 1.
    EXPECT_EQ(in_bounded_child(rlim_t{64} << 20,
                               [&] {
                                 auto out = files::extract("sheet", bytes);
                                 if (out.has_value()) return 3;
                                 return *out.error().text() == refused ? 0 : 4;
                               }),
              0)
        << variant;
  }
}

TEST(TextBudget, ASheetCutAtTheBudgetKeepsItsWholeRowsBeforeTheCut) {
  const std::string big(1000, 'w');
  const std::string text = text_of(ods("<table:table table:name=\"Cut\"><table:table-row table:number-rows-repeated=\"5000\">"
                                       "<table:table-cell table:number-columns-repeated=\"4\" office:value-type=\"string\"><text:p>" +
                                       big + "</text:p></table:table-cell></table:table-row></table:table>"));
  ASSERT_TRUE(text.starts_with("## Cut\n" + big + "\t" + big + "\t"));
  ASSERT_TRUE(text.ends_with("\n" + std::string(files::cut_line) + "\n"));
  const std::string body = text.substr(0, text.size() - files::cut_line.size() - 1);
  EXPECT_LE(body.size(), files::text_budget);
  // Every line before the cut line is a row or part of one, no cut inside a character.
  EXPECT_EQ(body.find_first_not_of("w\t\n", 7), std::string::npos);
}

}  // namespace

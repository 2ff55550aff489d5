/*
 * Covers adding documents to a project, from naming and kind detection to the stored copy, its
 * extracted text and the database row. Adds run as tasks on the fixture's runtime, and await
 * blocks the test until the result is there. The checks look at both sides, the rows through SQL
 * and the files folder by listing it, because an add has to leave the two in agreement. Bytes are
 * matched by hash: adding the same content again answers the existing row and mends its damaged
 * copy, and a failed add leaves neither row nor file.
 */
#include "core/files/add.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/files/budget.hpp"
#include "core/files/documents.hpp"
#include "core/files/names.hpp"
#include "core/intake/heic.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/core/intake/fixtures.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = quorvella_core::files;
using files::ProjectFile;
using quorvella_core::Result;
using quorvella_test::bytes_of;
using quorvella_test::refusal;

std::string kind(std::string_view name, std::string_view bytes) {
  return files::kind_of(name, quorvella_test::as_bytes(bytes)).value_or("none");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code the iterator of a missing folder is simply empty instead of throwing, so a
  // folder that was never made reads as having no files. Directory order is unspecified, hence the
  // sort.
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DocumentNames, KindsFromNameThenContent) {
  // The length is given because the bytes begin with NULs, where a C string would end at once. The
  // literal is split after \x18 because the f of ftypheic is a hex digit and would be taken into
  // the escape.
  const std::string heic_box = std::string(
      "\0\0\0\x18"
      "ftypheic",
      12);
  // A known extension decides without a look at the bytes, whatever its case. An unknown or
  // missing one, such as .mov or .bin, leaves the choice to the leading bytes.
  EXPECT_EQ(kind("Script.PDF", "anything"), "pdf");
  EXPECT_EQ(kind("notes", "%PDF-1.7"), "pdf");
  EXPECT_EQ(kind("clip.mov", heic_box), "image");
  EXPECT_EQ(kind("pic.bin", "\x89PNG\r\n\x1a\n"), "image");
  EXPECT_EQ(kind("a.tar.fountain", ""), "fountain");
  EXPECT_EQ(kind("Plan.XLSM", ""), "sheet");
  EXPECT_EQ(kind("draft.spmd", ""), "fountain");
  EXPECT_EQ(kind(".md", "plain"), "none") << "a leading dot is no extension";
  EXPECT_EQ(refusal(files::unsupported("data.bin")),
            "Can't read .bin files yet. PDF, Word, Final Draft, Fountain, text, spreadsheets and images work.");
  EXPECT_EQ(refusal(files::unsupported("README")),
            "Can't read this kind of files yet. PDF, Word, Final Draft, Fountain, text, spreadsheets and images work.");
  EXPECT_EQ(refusal(files::unsupported("Clip.MOV")),
            "Can't read .MOV files yet. PDF, Word, Final Draft, Fountain, text, spreadsheets and images work.");
}

TEST(DocumentNames, SafeNamesAndRenames) {
  // Only the last path component counts, leading dots and spaces go, and a character that isn't
  // allowed becomes one underscore, even the dash of three bytes. "a/.." ends in "..", which
  // leaves nothing, so the name falls back to "file".
  const std::vector<std::pair<std::string, std::string>> safe{
      {"../ .hidden report?.pdf", "hidden report_.pdf"},
      {std::string(200, 'a'), std::string(120, 'a')},
      {"....", "file"},
      {"", "file"},
      {"/", "file"},
      {"a/..", "file"},
      {"dir/Été 2024 — plan.txt", "Été 2024 _ plan.txt"},
  };
  for (const auto& [in, out] : safe) EXPECT_EQ(files::safe_name(in), out) << in;

  // A rename drops separators instead of replacing them, and the check for an empty name comes
  // after that: "/:" has two characters but is refused. 120 characters pass and 121 do not.
  EXPECT_EQ(files::clean_rename("  a/b:c\\d  ").value(), "abcd");
  for (const std::string& bad : {std::string("   "), std::string(121, 'x'), std::string("/:")}) {
    EXPECT_EQ(refusal(files::clean_rename(bad).error()), "Give the file a name (up to 120 characters)") << bad;
  }
  EXPECT_TRUE(files::clean_rename(std::string(120, 'x')));
}

TEST(DocumentNames, SizeRefusalRoundsUp) {
  // One byte over 50 MiB (52'428'800) is shown as 51 MB; rounding down would give the odd sentence
  // that 50 MB is over a limit of 50 MB.
  EXPECT_EQ(refusal(files::too_big(52'428'801)), "That file is 51 MB; the limit is 50 MB");
  EXPECT_EQ(refusal(files::too_big(std::uint64_t{2} << 30)), "That file is 2048 MB; the limit is 50 MB");
}

class Documents : public quorvella_test::Records {
 protected:
  Documents() {
    quorvella_test::film_folders(dir / f.id);
    // Pictures are measured and written with libvips, which has to be started before the tests
    // that use it.
    EXPECT_FALSE(quorvella_gen::pictures::vips::start().has_error());
  }
  Result<ProjectFile> add(const std::string& name, std::string_view bytes, bool in_project = true) {
    return quorvella_test::await(rt.executor(),
                                 files::add_bytes(db(), rt.blocking(), f.id, name, bytes_of(bytes), in_project));
  }
  Result<ProjectFile> add_path(const fs::path& path) {
    return quorvella_test::await(rt.executor(), files::add_path(db(), rt.blocking(), f.id, path, true));
  }
  fs::path files_dir() const { return dir / f.id / "files"; }
  quorvella_core::runtime::Runtime rt{4};
  // Member initializers run before the constructor's body, so f.id is already set when the body
  // makes the film's folders.
  quorvella_test::Film f = film();
};

std::string text_of_pdf(int chars) {
  return quorvella_test::tiny_pdf({{{72, 700, 12, std::string(static_cast<std::size_t>(chars), 'x')}}});
}

TEST_F(Documents, StoresACopyAndItsTextUnderTheWholeId) {
  auto with = add("Twenty.pdf", text_of_pdf(20));
  ASSERT_TRUE(with) << with.error().to_string();
  // Drops the "fil_" prefix; the 32 characters that remain begin the names of both the copy and
  // the text file.
  const std::string hex = with.value().id.substr(4);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(with.value().path, (files_dir() / (hex + "-Twenty.pdf")).string());
  EXPECT_TRUE(with.value().has_text);
  EXPECT_EQ(with.value().pages, 1);
  EXPECT_TRUE(fs::exists(files_dir() / (hex + ".txt")));

  // One letter fewer than the PDF above. 20 letters count as a text layer and 19 do not, so this
  // add succeeds without a text file.
  auto without = add("Nineteen.pdf", text_of_pdf(19));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without.value().has_text);
  EXPECT_FALSE(fs::exists(files_dir() / (without.value().id.substr(4) + ".txt")));
  EXPECT_EQ(files::get(db(), f.id, with.value().id).value(), with.value()) << "the row reads back as answered";
}

TEST_F(Documents, TheSizeBoundary) {
  // Exactly 50 * 1024 * 1024 bytes, the largest size accepted; one more byte is refused at the end
  // of the test.
  const std::string exactly(52'428'800, 'a');
  auto ok = add("big.txt", exactly);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok.value().bytes, 52'428'800);
  // Its text is kept up to the budget, and says where it stops.
  std::string text;
  for (const auto& e : fs::directory_iterator(fs::path(ok.value().path).parent_path())) {
    const std::string name = e.path().filename().string();
    // Both files end in .txt here, the copy as <hex>-big.txt and the text as <hex>.txt, so the
    // dash tells them apart.
    if (name.ends_with(".txt") && name.find('-') == std::string::npos) text = quorvella_test::read_file(e.path());
  }
  // The kept text, a newline, the line that marks the cut, and a last newline.
  EXPECT_EQ(text.size(), files::text_budget + 1 + files::cut_line.size() + 1);
  EXPECT_TRUE(text.ends_with(std::string(files::cut_line) + "\n"));
  EXPECT_EQ(refusal(add("bigger.txt", exactly + "b").error()), "That file is 51 MB; the limit is 50 MB");
}

TEST_F(Documents, DuplicatesAnswerTheFirstRowAndChatToLibraryMovesIt) {
  auto chat = add("Notes one.md", "the same bytes, more than twenty letters", false);
  ASSERT_TRUE(chat);
  EXPECT_FALSE(chat.value().in_project);
  EXPECT_TRUE(files::list(db(), f.id).value().empty());
  auto lib = add("Notes two.md", "the same bytes, more than twenty letters", true);
  ASSERT_TRUE(lib);
  // The second add answers the row of the first, with its id and its name "Notes one.md"; all it
  // changes is in_project, which goes from false to true and is not taken back by the later chat
  // add.
  EXPECT_EQ(lib.value().id, chat.value().id);
  EXPECT_EQ(lib.value().name, "Notes one.md");
  EXPECT_TRUE(lib.value().in_project);
  auto back = add("Notes three.md", "the same bytes, more than twenty letters", false);
  EXPECT_TRUE(back.value().in_project) << "a chat attachment leaves a library document in the library";
  EXPECT_EQ(q("SELECT count(*) FROM project_files"), "1");
  // Three adds of the same bytes have left one copy and one text file.
  EXPECT_EQ(names_in(files_dir()).size(), 2u);

  // A damaged copy is written again from the added bytes.
  { std::ofstream(lib.value().path) << "damaged"; }
  // The block above closes its stream before this add, so the damage is on disk when the copy is
  // compared with its hash.
  ASSERT_TRUE(add("again.md", "the same bytes, more than twenty letters"));
  EXPECT_EQ(
      quorvella_core::store::same_bytes(
          lib.value().path, quorvella_core::store::hash(std::string_view("the same bytes, more than twenty letters"))),
      true);

  // Removed, it is gone from reads and the same bytes make a new row.
  ASSERT_TRUE(files::delete_file(db(), f.id, lib.value().id));
  EXPECT_EQ(refusal(files::get(db(), f.id, lib.value().id).error()), "That file isn't in this project");
  // Deleting hides the row from reads but leaves the copy on disk. The next add must not match the
  // removed row, though the bytes are the same.
  EXPECT_TRUE(fs::exists(lib.value().path));
  auto fresh = add("Notes one.md", "the same bytes, more than twenty letters");
  EXPECT_NE(fresh.value().id, lib.value().id);
}

TEST_F(Documents, SameNamedDocumentsAddedTogetherKeepTheirOwnText) {
  auto a = add("Scene.txt", "First version of the scene, long enough.");
  auto b = add("Scene.txt", "Second version of the scene, long enough.");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.value().path, b.value().path);
  auto text = [&](const ProjectFile& d) {
    // The view gives a path that can be opened as it is, whereas the table holds paths relative to
    // the project.
    return q("SELECT text_path FROM project_files_here WHERE id = '" + d.id + "'");
  };
  EXPECT_NE(text(a.value()), text(b.value()));
  std::ifstream in(text(b.value()));
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "Second version of the scene, long enough.");
}

TEST_F(Documents, ALongNonLatinNameFitsOnDiskAndStaysWholeInTheRow) {
  std::string name;
  for (int i = 0; i < 116; ++i) name += "脚";
  name += ".txt";  // 120 characters, 352 bytes
  auto d = add(name, "A script with a long Japanese name.");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d.value().name, name);
  EXPECT_TRUE(fs::exists(d.value().path));
  // 352 bytes would not fit the usual limit of 255 for a file name, so the name on disk is
  // shortened while the row keeps all 120 characters. The bound is 217 bytes, which leaves 38
  // spare.
  EXPECT_LE(fs::path(d.value().path).filename().string().size(), 255u - 38u);
}

TEST_F(Documents, ManyAddsOfOneFileAtOnceLeaveOneRowAndNoStrayFile) {
  const std::string bytes = "Sixteen writers, one script, one row in the end.";
  // All sixteen adds are started before the first result is awaited, so they overlap and can each
  // find no row yet. Those that lose the race have to answer the winner's row and remove their own
  // files.
  std::vector<std::future<std::optional<Result<ProjectFile>>>> adds;
  for (int i = 0; i < 16; ++i) {
    adds.push_back(quorvella_test::start(rt.executor(),
                                         files::add_bytes(db(), rt.blocking(), f.id, "s.txt", bytes_of(bytes), true)));
  }
  std::set<std::string> ids;
  for (auto& a : adds) {
    auto d = std::move(*a.get());
    ASSERT_TRUE(d) << d.error().to_string();
    ids.insert(d.value().id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(q("SELECT count(*) FROM project_files"), "1");
  const std::string hex = ids.begin()->substr(4);
  // An exact list, so a copy or text file left by a losing add would show up here.
  EXPECT_EQ(names_in(files_dir()), (std::vector<std::string>{hex + "-s.txt", hex + ".txt"}));
}

TEST_F(Documents, NothingIsLeftOfARefusedOrFailedAdd) {
  // The name and the leading bytes both say PDF, so the kind is accepted and the refusal comes
  // from reading the content.
  auto corrupt = add("broken.pdf", "%PDF-1.4 this is not a PDF at all");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(refusal(corrupt.error()), "That PDF can't be read; it may be damaged or password-protected");
  EXPECT_TRUE(names_in(files_dir()).empty());

  // Makes the insert fail in the database, so the add has to take back whatever it had already put
  // on disk. A TEMP trigger belongs to one connection and works here because the add uses the same
  // db().
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON project_files BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(add("notes.md", "Notes that will never be recorded, sadly."));
  EXPECT_TRUE(names_in(files_dir()).empty());
  sql("DROP TRIGGER refuse");

  EXPECT_EQ(refusal(add_path(dir.path()).error()), "That's a folder, not a file");
  EXPECT_EQ(refusal(add_path(dir / "nowhere.txt").error()), "That file can't be opened");
  // A sparse file has the size of 2 GiB without taking up that space on disk.
  const fs::path sparse = quorvella_test::sparse_file(dir / "huge.txt", std::uint64_t{2} << 30);
  EXPECT_EQ(refusal(add_path(sparse).error()), "That file is 2048 MB; the limit is 50 MB");
  auto unknown = quorvella_test::await(
      rt.executor(), files::add_bytes(db(), rt.blocking(), "prj_none", "a.txt", bytes_of("text text"), true));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(q("SELECT count(*) FROM project_files"), "0");
}

// The old spreadsheet form is read through a private copy in the temporary folder: a TMPDIR that
// names no folder falls back to /tmp, and the add is whole, copy, text and row.
TEST_F(Documents, AnXlsIsAddedWhileTmpdirNamesNoFolder) {
  const fs::path xls = dir / "cast.xls";
  // Needs python3 with the xlwt module; without it the exit status isn't 0 and the test stops
  // here.
  ASSERT_EQ(quorvella_test::run({"/usr/bin/python3", "-c",
                                 "import sys, xlwt\nb = xlwt.Workbook()\ns = b.add_sheet('Cast')\n"
                                 "s.write(0, 0, 'Name')\ns.write(0, 1, 'Ann, Bob and the rest of the cast')\nb.save(sys.argv[1])\n",
                                 xls.string()})
                .status,
            0);
  const char* kept = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer hold the old value once setenv has run.
  const std::optional<std::string> before = kept ? std::optional<std::string>(kept) : std::nullopt;
  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  auto added = add_path(xls);
  // TMPDIR is put back before the first assertion on the result. A failed ASSERT returns from the
  // test, and the missing folder would then stay set for the tests that follow in this process.
  if (before) {
    ::setenv("TMPDIR", before->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_TRUE(added.value().has_text);
  const std::string hex = added.value().id.substr(4);
  EXPECT_EQ(names_in(files_dir()), (std::vector<std::string>{hex + "-cast.xls", hex + ".txt"}));
  // A sheet becomes a heading with its name, one line per row with tabs between the cells, and a
  // blank line at the end.
  EXPECT_EQ(quorvella_test::read_file(files_dir() / (hex + ".txt")), "## Cast\nName\tAnn, Bob and the rest of the cast\n\n");
  EXPECT_EQ(q("SELECT count(*) FROM project_files"), "1");
}

TEST_F(Documents, ARowPointingOutsideTheFilesFolderIsNotRepaired) {
  const std::string bytes = "These bytes belong to a document, not to the Brief.";
  const fs::path brief = dir / f.id / "context.md";
  fs::create_directories(brief.parent_path());
  { std::ofstream(brief) << "# The Brief"; }
  // The row carries the hash of the bytes about to be added, so the add finds it as a duplicate.
  // Its path leads to the Brief, whose content doesn't match that hash; mending it like any
  // damaged copy would overwrite the Brief.
  sql("INSERT INTO project_files (id, project_id, name, kind, rel_path, bytes, sha256, created_at) VALUES ('fil_x', '" +
      f.id + "', 'n.md', 'text', 'context.md', 10, '" + quorvella_core::store::hash(std::string_view(bytes)) +
      "', 'x')");
  auto d = add("n.md", bytes);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d.value().id, "fil_x");
  std::ifstream in(brief);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "# The Brief");
}

TEST_F(Documents, APictureBecomesAReferenceUploadAndAnImageDocument) {
  const std::string png = quorvella_test::saved(vips::VImage::black(40, 30), ".png");
  auto d = add("Mood board.png", png);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d.value().kind, "image");
  // An image is kept as an upload with the purpose "reference", and the document points at that
  // same file, so there is no second copy in the files folder to look for.
  EXPECT_EQ(q("SELECT id || ' ' || purpose FROM uploads"), *d.value().upload_id + " reference");
  EXPECT_EQ(q("SELECT path FROM uploads_here"), d.value().path);
  EXPECT_EQ(d.value().bytes, static_cast<std::int64_t>(png.size()));
  auto listed = files::list(db(), f.id);
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0], d.value());

  // A damaged upload file of a duplicate is mended from the added bytes.
  { std::ofstream(d.value().path) << "x"; }
  ASSERT_TRUE(add("again.png", png));
  // An upload's file name without its extension is the hash of its content, which is what the
  // mended file is compared with.
  EXPECT_TRUE(quorvella_core::store::same_bytes(d.value().path, fs::path(d.value().path).stem().string()));
}

TEST_F(Documents, ListRenameAndMembership) {
  auto a = add("a.md", "Document a, with enough text in it.");
  auto b = add("b.md", "Document b, with enough text in it.");
  // Equal times force the tie to be settled by the order of insertion, so b, added after a, is
  // listed first.
  sql("UPDATE project_files SET created_at = 'same'");
  auto listed = files::list(db(), f.id).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b.value().id) << "later first among equal times";

  auto renamed = files::rename(db(), f.id, a.value().id, "  Act/One: draft  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed.value().name, "ActOne draft");
  // The name lives in the row alone: a rename doesn't move the file, and paths handed out earlier
  // stay good.
  EXPECT_EQ(renamed.value().path, a.value().path);
  ASSERT_TRUE(files::set_in_project(db(), f.id, a.value().id, false));
  EXPECT_EQ(files::list(db(), f.id).value().size(), 1u);
  auto other = film("Other");
  // An id is only found within its own project, so another film's id is refused just like one that
  // doesn't exist.
  EXPECT_EQ(refusal(files::rename(db(), other.id, a.value().id, "x").error()), "That file isn't in this project");
}

}  // namespace

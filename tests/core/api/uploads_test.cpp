// Pictures added from paths and bytes and uploads for the assistant, on a real core: the request
// headers of the raw commands, the order of the checks, limits, and adding the same content twice.
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/api/files.hpp"
#include "core/api/uploads.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/failing_vfs.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace api = quorvella_core::api;
namespace fs = std::filesystem;
using quorvella_test::Facade;
using V = std::vector<std::string>;

using quorvella_test::said;

// The headers go in as given, so a test can pass bytes that a real header wouldn't carry, and
// leaving a name out of the map is how a test sends a request without that header.
api::RawRequest raw(std::map<std::string, std::string, std::less<>> headers, std::string_view body) {
  return api::RawRequest{quorvella_test::bytes_of(body), std::move(headers)};
}

// A flat 8 by 6 picture of three bands whose samples all hold `grey`, as PNG bytes. Another number
// gives other content, so tests take a fresh one when a picture must be new and reuse the same
// string when it must count as a duplicate.
std::string picture(int grey) {
  return quorvella_test::saved(vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)) + grey, ".png");
}

class Adding : public Facade {
 protected:
  // The film's folder is made up front so that a test can ask whether it stayed empty:
  // fs::is_empty throws on a path that doesn't exist.
  Adding() : f(film()) { fs::create_directories(dir / f.id); }

  api::Answer<std::vector<quorvella_core::models::Image>> bytes(api::RawRequest request) {
    return quorvella_test::as_you(rt, api::add_image_bytes(core, rt.blocking(), std::move(request)));
  }
  api::Answer<std::vector<quorvella_core::models::Image>> paths(const std::optional<std::string>& folder, V files,
                                                                const std::string& from = "computer") {
    return quorvella_test::as_you(rt, api::add_images(core, rt.blocking(), f.id, folder, std::move(files), from));
  }
  api::Answer<quorvella_core::repo::uploads::Upload> upload(api::RawRequest request) {
    return quorvella_test::as_you(rt, api::add_upload_bytes(core, rt.blocking(), std::move(request)));
  }
  // Where a picture came from is kept on its run, not on the image, so this goes through run_id.
  std::string from_of(const quorvella_core::models::Image& image) const {
    return q(fmt::format("SELECT added_from FROM runs WHERE id = '{}'", image.run_id));
  }

  quorvella_test::Film f;
  // Declared in the derived class, so it starts listening once the base has built the core. Its
  // lines() hands over what was heard and starts afresh, which lets a later empty list mean that
  // nothing new was announced.
  quorvella_test::Heard heard{core.hub};
};

// The failing file system comes first, so the core's database opens on it and closes before it.
struct FailingDisk {
  quorvella_test::FailingVfs vfs;
};
// Bases are built from left to right and destroyed in reverse, so this order is what puts the file
// system before the core. Swapped, the core would open its database before `vfs` exists.
class Unread : public FailingDisk, public Adding {
 protected:
  // Every file under the data folder but the database's own.
  std::string files() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      // rfind with position 0 only matches at the start, so this leaves out the database and files
      // named after it, such as quorvella.db-wal, which may come and go without a command having
      // stored anything.
      if (name.rfind("quorvella.db", 0) != 0) out += e.path().string() + "\n";
    }
    return out;
  }
};

// Without a film id that reads as visible ASCII, the raw commands answer before any read: no
// database lock is taken (each would fail here) and no file is made.
TEST_F(Unread, ARawCommandWithoutAFilmReadsNothing) {
  using quorvella_test::FailingVfs;
  const std::string png = picture(39);
  const std::string before = files();
  auto file_bytes = [&](api::RawRequest r) {
    return quorvella_test::as_you(rt, api::add_file_bytes(core, rt.blocking(), std::move(r)));
  };
  // No headers, a header but no film id, then ids that can't be read: a byte above ASCII at the
  // end, a control byte in front, a line break at the end, and a letter in UTF-8. Four of them
  // would tempt a command to trim or repair the value; the answer must be the same as for a
  // missing one.
  for (const auto& headers : std::vector<std::map<std::string, std::string, std::less<>>>{
           {}, {{"x-name", "a.png"}}, {{"x-project", f.id + "\x80"}}, {{"x-project", "\x01" + f.id}},
           {{"x-project", f.id + "\r\n"}}, {{"x-project", "\xc3\xa9"}}}) {
    SCOPED_TRACE(headers.empty() ? "none" : headers.begin()->second);
    vfs.fail(FailingVfs::Op::lock, 1);
    EXPECT_EQ(said(bytes(raw(headers, png))), "missing project");
    EXPECT_EQ(said(upload(raw(headers, png))), "missing project");
    EXPECT_EQ(said(file_bytes(raw(headers, "notes"))), "missing project");
    // The sentence alone would also fit a command that tried the database and ignored the refusal.
    // The count of failed locks rules that out.
    EXPECT_EQ(vfs.failed(), 0);
    vfs.heal();
  }
  EXPECT_EQ(files(), before);

  // The probe sees a read: with the film named, the first lock is refused.
  vfs.fail(FailingVfs::Op::lock, 1);
  // Just the difference is checked here, not the words for a refused lock.
  EXPECT_NE(said(bytes(raw({{"x-project", f.id}}, png))), "missing project");
  EXPECT_GT(vfs.failed(), 0);
  vfs.heal();
}

TEST_F(Adding, TheHeadersOfTheThreeRawCommands) {
  const std::string png = picture(40);
  // Without a readable film id nothing is read or written, whatever the command.
  for (const auto& headers : std::vector<std::map<std::string, std::string, std::less<>>>{
           {}, {{"x-project", f.id + "\x80"}}, {{"x-project", f.id + "\n"}}}) {
    const auto before = outbox();
    EXPECT_EQ(said(bytes(raw(headers, png))), "missing project");
    EXPECT_EQ(said(upload(raw(headers, png))), "missing project");
    EXPECT_EQ(said(quorvella_test::as_you(rt, api::add_file_bytes(core, rt.blocking(), raw(headers, "x")))),
              "missing project");
    EXPECT_EQ(outbox(), before);
  }
  EXPECT_TRUE(heard.lines().empty());

  // Without x-from the picture counts as pasted. The default is for an absent header: the empty
  // x-from below is refused like a wrong word.
  auto pasted = bytes(raw({{"x-project", f.id}}, png));
  ASSERT_TRUE(pasted) << pasted.error().text;
  EXPECT_EQ(from_of(pasted.value().at(0)), "pasted");
  EXPECT_EQ(said(bytes(raw({{"x-project", f.id}, {"x-from", ""}}, picture(41)))),
            "from must be computer, pasted or chat");
  auto chat = bytes(raw({{"x-project", f.id}, {"x-from", "chat"}, {"x-scene", f.s01}}, picture(42)));
  ASSERT_TRUE(chat);
  EXPECT_EQ(from_of(chat.value().at(0)), "chat");
  EXPECT_EQ(chat.value().at(0).scene_id, f.s01);

  // These bytes were already added as a picture above, yet the upload gets a record of its own.
  // Without x-purpose it is a reference, which is why the list below holds it and not the
  // discussion upload.
  auto reference = upload(raw({{"x-project", f.id}}, png));
  ASSERT_TRUE(reference) << reference.error().text;
  auto discussion = upload(raw({{"x-project", f.id}, {"x-purpose", "discussion"}}, picture(43)));
  ASSERT_TRUE(discussion);
  auto listed = api::list_uploads(core, f.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].id, reference.value().id);
  // The same content for the same purpose gives back the first upload's id instead of a second
  // record.
  EXPECT_EQ(upload(raw({{"x-project", f.id}}, png)).value().id, reference.value().id);
  // The purpose is compared with its case, and a known picture doesn't excuse a wrong one: `png`
  // is already stored as a reference.
  EXPECT_EQ(said(upload(raw({{"x-project", f.id}, {"x-purpose", "Reference"}}, png))),
            "purpose must be discussion or reference");

  auto file = [&](std::map<std::string, std::string, std::less<>> h, std::string_view body) {
    // emplace keeps a value that is already there, so a test could pass its own x-project; the
    // calls below leave it to this line.
    h.emplace("x-project", f.id);
    return quorvella_test::as_you(rt, api::add_file_bytes(core, rt.blocking(), raw(std::move(h), body)));
  };
  // The word "true" doesn't turn the flag on, while "1" does in the next call. The name arrives
  // percent-encoded and is stored decoded.
  auto attached = file({{"x-in-project", "true"}, {"x-name", "my%20notes.txt"}}, "words");
  ASSERT_TRUE(attached) << attached.error().text;
  EXPECT_FALSE(attached.value().in_project);
  EXPECT_EQ(attached.value().name, "my notes.txt");
  auto kept = file({{"x-in-project", "1"}, {"x-name", "plan.txt"}}, "other words");
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_TRUE(kept.value().in_project);
}

TEST_F(Adding, AnOversizedBodyIsRefusedByItsDecodedNameBeforeAnythingIsWritten) {
  // Zeros are no picture either, so an answer about the size shows that the limit is checked
  // before decoding. 30 * 1024 * 1024 bytes read as 30 MB, so a megabyte in these sentences is
  // 1024 * 1024 bytes.
  const std::string big(30 * 1024 * 1024, '\0');
  EXPECT_EQ(said(bytes(raw({{"x-project", f.id}, {"x-name", "a%20b.png"}}, big))),
            "a b.png is 30 MB; the limit is 25 MB");
  // A small body passes the limit and fails at decoding. With no x-name, the sentence says "this
  // picture" in place of a name.
  EXPECT_EQ(said(bytes(raw({{"x-project", f.id}}, "no picture"))), "Couldn't read this picture as an image");
  // By path, the size comes from the file system: a sparse file is refused unread.
  const fs::path sparse = dir / "big.png";
  { std::ofstream(sparse).put('x'); }
  // The stream above is a temporary, closed at the end of its statement, so the size is changed on
  // a closed file. The file lies beside the film's folder, not in it, and doesn't disturb the
  // check for an empty folder below.
  fs::resize_file(sparse, 30 * 1024 * 1024);
  EXPECT_EQ(said(paths(std::nullopt, {sparse.string()})), "big.png is 30 MB; the limit is 25 MB");
  EXPECT_EQ(said(paths(std::nullopt, {dir.path().string()})),
            fmt::format("Couldn't read {} as an image", dir.path().filename().string()));
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "0");
  EXPECT_TRUE(fs::is_empty(dir / f.id));
  EXPECT_TRUE(heard.lines().empty());
}

TEST_F(Adding, TheSameContentTwiceIsOnePicture) {
  const std::string png = picture(70);
  quorvella_test::write_file(dir / "a.png", png);
  quorvella_test::write_file(dir / "same.png", png);
  // Two paths give two entries in the answer, in step with the input, though both name one image.
  auto twice = paths(std::nullopt, {(dir / "a.png").string(), (dir / "same.png").string()});
  ASSERT_TRUE(twice) << twice.error().text;
  ASSERT_EQ(twice.value().size(), 2u);
  EXPECT_EQ(twice.value()[0].id, twice.value()[1].id);
  const std::string run = twice.value()[0].run_id;
  // One run is announced for the two paths. Reading the lines here also empties the list for the
  // check after the second add.
  EXPECT_EQ(heard.lines(),
            (V{"run_changed " + f.id + " " + run, "scenes_changed " + f.id, "canvas_changed " + f.id + " - r- - -"}));
  // The first add came by path and this one comes as bytes: the content decides, not the way it
  // arrived, and a known picture makes no run and no announcement.
  auto again = bytes(raw({{"x-project", f.id}}, png));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().at(0).id, twice.value()[0].id);
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "1");
  EXPECT_TRUE(heard.lines().empty());
  auto added = api::list_added(core, f.id);
  ASSERT_TRUE(added);
  EXPECT_EQ(added.value().size(), 1u);
  auto refs = api::film_references(core, f.id);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs.value().size(), 1u);
  EXPECT_EQ(refs.value()[0].kind, "added");
}

TEST_F(Adding, TheChecksRunInOrder) {
  const std::string png = picture(90);
  quorvella_test::write_file(dir / "a.png", png);
  // Bob is made first and sorts first by bytes (B is 66, a is 97), yet the hint below names alice,
  // as an order that ignores case does.
  folder(f.id, "asset", "Bob", f.characters);
  folder(f.id, "asset", "alice", f.characters);
  const std::string empty_kind = folder(f.id, "prop", "Things");
  const std::string big(26 * 1024 * 1024, '\0');
  struct Case {
    std::map<std::string, std::string, std::less<>> headers;
    std::string body;
    std::string answer;
  };
  // The cases break several rules at once, so the answer shows which check comes first. The first
  // has a wrong source, a wrong place and 26 MB, and hears about the source; the second hears
  // about the place; the last has only the size wrong. The name "%zz.png" can't be decoded and is
  // shown as it came.
  const std::vector<Case> cases{
      {{{"x-from", "paste"}, {"x-scene", f.characters}}, big, "from must be computer, pasted or chat"},
      {{{"x-scene", f.characters}}, big, "Add it inside an asset, like alice"},
      {{{"x-scene", empty_kind}}, png, "Add it inside an asset"},
      {{{"x-scene", "scn_gone"}}, big, "That scene isn't in this project anymore"},
      {{{"x-scene", f.s01}, {"x-name", "%zz.png"}}, big, "%zz.png is 26 MB; the limit is 25 MB"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace("x-project", f.id);
    EXPECT_EQ(said(bytes(raw(headers, c.body))), c.answer);
  }
  EXPECT_EQ(said(paths(f.characters, {(dir / "a.png").string()}, "scanner")), "from must be computer, pasted or chat");

  share(f.id, "viewer");
  // The role is checked before the arguments: "paste" would be refused by itself, as would the
  // missing path and wrong purpose given to add_upload below.
  EXPECT_EQ(said(bytes(raw({{"x-project", f.id}, {"x-from", "paste"}}, png))), "You can view this film");
  EXPECT_EQ(said(paths(std::nullopt, {(dir / "a.png").string()})), "You can view this film");
  EXPECT_EQ(said(quorvella_test::as_you(rt, api::add_upload(core, rt.blocking(), f.id, "/nope", "x"))),
            "You can view this film");
  share(f.id, "editor");
  auto add_upload = [&](const fs::path& path, const std::string& purpose) {
    return said(quorvella_test::as_you(rt, api::add_upload(core, rt.blocking(), f.id, path.string(), purpose)));
  };
  // The path is a folder as well, so hearing about the purpose shows that it is checked before the
  // path.
  EXPECT_EQ(add_upload(dir.path(), "wrong"), "purpose must be discussion or reference");
  EXPECT_EQ(add_upload(dir.path(), "reference"), "That's a folder, not an image");
  EXPECT_EQ(add_upload(dir / "a.png", "reference"), "ok");
  // The upload that succeeded made no run either; only added pictures do.
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "0");
}

}  // namespace

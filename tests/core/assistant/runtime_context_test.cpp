// The context of a turn on real pictures, documents and a short MP4: what the model is shown,
// what the message keeps, and the side-by-side form against the one awaiting each part in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "core/film/video/frames.hpp"
#include "core/repo/videos.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/core/assistant/send_fixture.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/documents.hpp"

namespace {

using quorvella_test::Sends;
using boost::json::array;
using boost::json::object;
using boost::json::value;
namespace art = quorvella_core::assistant::runtime;
namespace sync = quorvella_core::sync;
using Strings = std::vector<std::string>;

// Takes one string field from each element, in order. A missing key or a value that isn't a string
// throws, which fails the test rather than skipping the element.
Strings ids(const value& list, const char* key = "id") {
  Strings out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at(key).as_string());
  return out;
}

// The pages carry their own numbers from 1, so finding "Page 21 of the script" proves that the
// last page was read.
std::string pdf_of(int pages) {
  std::vector<std::vector<quorvella_test::PdfText>> all;
  for (int i = 0; i < pages; ++i) all.push_back({{72, 720, 12, fmt::format("Page {} of the script", i + 1)}});
  return quorvella_test::tiny_pdf(all);
}

class Contexts : public Sends {
 protected:
  // The turn's inputs as the send builds them, without sending.
  quorvella_core::Result<art::TurnInputs> inputs(const art::UserTurn& t, art::Overlap how) {
    // The coroutine takes its arguments by value and captures nothing, so its frame owns what it
    // needs after the lambda call returns. The result is wrapped in an optional because a task's
    // value must be default-constructible and a Result isn't.
    auto held = [](art::AssistantRuntime a, art::TurnAsk ask,
                   art::Overlap how) -> boost::asio::awaitable<std::optional<quorvella_core::Result<art::TurnInputs>>> {
      co_return co_await a.turn_inputs(std::move(ask), how);
    };
    art::TurnAsk ask{f.id, chat, "chat", true, std::nullopt, t, std::nullopt};
    return std::move(*wait(sync::scope(sync::you, held(*ar, std::move(ask), how))));
  }
  // Ends the turn a send left open, so that the next send finds the chat free. With no session, or
  // one that isn't busy, it does nothing.
  void end() {
    if (auto s = ar->session_of(chat); s && s->busy) {
      sync::as_origin(sync::assistant, [&] { ar->end_turn(*s, art::TurnOutcome::done()); });
    }
  }
};

TEST_F(Contexts, WhatTheModelIsShown) {
  ready();
  struct Row {
    std::string name;
    std::function<art::UserTurn()> turn;
    std::function<void(const object& ctx, const array& blocks, const array& pdfs)> check;
  };
  std::vector<std::string> pictures;
  for (int i = 0; i < 10; ++i) pictures.push_back(picture("", i * 10));
  const std::string press = run(f.id, f.s01);
  std::vector<std::string> pressed;
  // Twelve pictures against a limit of eight: indexes 0 to 7 are shown, and 8 to 11 are named by
  // id alone in "remainingIds".
  for (int i = 0; i < 12; ++i) pressed.push_back(picture(press, 100 + i));
  std::string long_text;
  // This letter takes two bytes in UTF-8, so the text is 150,000 characters and 300,000 bytes. A
  // limit counted in bytes would give a different size from the one expected below.
  for (int i = 0; i < 150000; ++i) long_text += "\u00e9";
  const std::string text_doc = document("long.txt", long_text);
  const std::string short_pdf = document("short.pdf", pdf_of(2));
  const std::string long_pdf = document("long.pdf", pdf_of(21));
  const std::string other = Repo::film("Other").id;
  const std::string elsewhere = run(other, std::nullopt);
  const std::string v = clip();
  const std::string mark = video_mark(v, 10, 20);

  const std::vector<Row> rows = {
      {"10 pictures, 8 shown and kept",
       [&] {
         art::UserTurn t = says("");
         t.images = pictures;
         return t;
       },
       [&](const object& ctx, const array& blocks, const array&) {
         EXPECT_EQ(ids(ctx.at("sharedImages")), Strings(pictures.begin(), pictures.begin() + 8));
         EXPECT_EQ(ids(blocks), Strings(pictures.begin(), pictures.begin() + 8));
         // The whole object is compared, so what the message keeps is the id and kind, without the
         // picture's data. The data goes in the context for the model.
         EXPECT_EQ(blocks[0], (object{{"id", pictures[0]}, {"kind", "image"}}));
         EXPECT_FALSE(ctx.at("sharedImages").as_array()[0].at("data").as_string().empty());
       }},
      {"a press of 12",
       [&] {
         art::UserTurn t = says("these");
         t.batch_run = press;
         return t;
       },
       [&](const object& ctx, const array& blocks, const array&) {
         const object& batch = ctx.at("batch").as_object();
         EXPECT_EQ(ids(batch.at("images")), Strings(pressed.begin(), pressed.begin() + 8));
         array rest;
         for (int i = 8; i < 12; ++i) rest.push_back(value(pressed[i]));
         EXPECT_EQ(batch.at("remainingIds"), rest);
         EXPECT_EQ(batch.at("runId"), value(press));
         EXPECT_FALSE(batch.at("isAdded").as_bool());
         EXPECT_EQ(batch.at("aspect"), "16:9");
         // The message keeps a press as its run id alone, not as a list of pictures.
         EXPECT_EQ(blocks, (array{object{{"kind", "batch"}, {"run_id", press}}}));
       }},
      {"documents: 150,000 characters, a short and a 21-page PDF",
       [&] {
         art::UserTurn t = says("read");
         t.files = {text_doc, short_pdf, long_pdf};
         return t;
       },
       [&](const object& ctx, const array& blocks, const array& pdfs) {
         const array& files = ctx.at("files").as_array();
         ASSERT_EQ(files.size(), 3u);
         EXPECT_EQ(files[0].at("kind"), "text");
         // The full length is reported although the text is cut to 120,000 characters, so the
         // model can tell that it sees a part.
         EXPECT_EQ(files[0].at("totalChars"), 150000);
         const std::string shown(files[0].at("text").as_string());
         EXPECT_EQ(shown.size(), 240000u);  // 120,000 characters of two bytes
         // The entry for a PDF sent as such has no text; the document itself is listed among the
         // pdfs.
         EXPECT_EQ(files[1], (object{{"id", short_pdf}, {"kind", "pdf"}, {"name", "short.pdf"}}));
         EXPECT_EQ(files[2].at("kind"), "text");
         EXPECT_NE(std::string(files[2].at("text").as_string()).find("Page 21 of the script"), std::string::npos);
         EXPECT_EQ(ids(pdfs), (Strings{short_pdf}));
         EXPECT_EQ(blocks[2].at("pages"), 21);
         EXPECT_EQ(blocks[0].at("file_kind"), "text");
         EXPECT_EQ(blocks[1].at("name"), "short.pdf");
       }},
      {"video asks: past the end, none, an unknown mark, a known mark, before the start",
       [&] {
         art::UserTurn t = says("watch");
         // An ask is the video, a frame and a mark. The five cover a frame out of range on either
         // side, neither given, and a mark that does or doesn't exist.
         t.videos = {{v, 500, std::nullopt}, {v, std::nullopt, std::nullopt}, {v, std::nullopt, "mark_none"},
                     {v, std::nullopt, mark}, {v, -5, std::nullopt}};
         return t;
       },
       [&](const object& ctx, const array& blocks, const array&) {
         const array& videos = ctx.at("videos").as_array();
         ASSERT_EQ(videos.size(), 5u);
         // Puts the fields of one video on a line, so that a mismatch shows them together. Values
         // written as JSON keep their quotes, and an absent one reads null.
         auto brief = [](const value& e) {
           return fmt::format("{} {} {} {} {} {}", quorvella_base::json::write(e.at("frame")), std::string(e.at("frameTc").as_string()),
                              quorvella_base::json::write(e.at("markNumber")), quorvella_base::json::write(e.at("markInTc")),
                              quorvella_base::json::write(e.at("markOutTc")), e.at("frameData").is_string() ? "frame" : "none");
         };
         // Frame 500 is pulled back to the last one. The clip's 5000 ms at 24 frames a second make
         // 120 frames, numbered 0 to 119, and 119 is 4 × 24 + 23, hence 4:23.
         EXPECT_EQ(brief(videos[0]), "119 4:23 null null null frame");
         EXPECT_EQ(brief(videos[1]), "null 0:00 null null null frame");
         // An unknown mark doesn't fail the send; it gives the same result as asking for no frame.
         EXPECT_EQ(brief(videos[2]), "null 0:00 null null null frame");
         // A known mark sets the frame to its start, 10, and brings its number and both ends
         // along.
         EXPECT_EQ(brief(videos[3]), "10 0:10 1 \"0:10\" \"0:20\" frame");
         EXPECT_EQ(brief(videos[4]), "0 0:00 null null null frame");
         EXPECT_TRUE(videos[0].at("posterData").is_null());
         EXPECT_EQ(videos[0].at("homeCode"), "S01");
         EXPECT_EQ(videos[0].at("modelId"), "vid-model");
         EXPECT_EQ(videos[0].at("prompt"), "a walk");
         EXPECT_EQ(videos[0].at("durationMs"), 5000);
         EXPECT_TRUE(videos[0].at("hasAudio").as_bool());
         // The message keeps the frame after the pull into range, 119, not the 500 that was asked
         // for.
         EXPECT_EQ(blocks[0].at("frame"), 119);
         EXPECT_EQ(blocks[3].at("mark_id"), value(mark));
         EXPECT_TRUE(blocks[0].at("poster_path").is_string());
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty string means that the send was accepted; otherwise it holds the error's text.
    ASSERT_EQ(quorvella_test::answered(send(r.turn())), "");
    r.check(context(), attachments(), pdfs());
    end();
  }

  // Another film's batch fails the send before anything is journalled.
  const std::string journalled = q("SELECT count(*) FROM agent_turn_journal");
  art::UserTurn t = says("that");
  t.batch_run = elsewhere;
  EXPECT_EQ(quorvella_test::answered(send(t)), "that run belongs to another project");
  EXPECT_EQ(q("SELECT count(*) FROM agent_turn_journal"), journalled);

  // The PDFs of earlier messages come first, this turn's after them, a repeat listed again.
  t = says("again");
  t.files = {short_pdf};
  ASSERT_EQ(quorvella_test::answered(send(t)), "");
  // The first entry comes from the documents row sent earlier in this chat. The 21-page PDF of
  // that same message isn't here, since it was sent as text.
  EXPECT_EQ(ids(pdfs()), (Strings{short_pdf, short_pdf}));
}

// The Brief: sent when it changed; unreadable, a notice on every turn and its last text on the
// session's first turn only.
TEST_F(Contexts, TheBriefAndItsNotice) {
  ready();
  // The file is written directly, not through a save, so the send has to notice the change on disk
  // itself.
  std::ofstream(dir / f.id / "context.md") << "# Film\nA heist in Lisbon.\n";
  ASSERT_EQ(quorvella_test::answered(send(says("one"))), "");
  // A copy, held to compare the text and version with what a new chat gets once the file can't be
  // read.
  const object brief = context().at("brief").as_object();
  EXPECT_NE(std::string(brief.at("text").as_string()).find("A heist in Lisbon."), std::string::npos);
  end();
  ASSERT_EQ(quorvella_test::answered(send(says("two"))), "");
  EXPECT_TRUE(context().at("brief").is_null());  // the session has it
  end();

  // The path now points into a folder that doesn't exist, so reading fails while the text last
  // read is still known.
  sql("UPDATE projects SET context_path = '" + (dir / "gone" / "context.md").string() + "' WHERE id = '" + f.id + "'");
  // Clears the page's events, so that the notice counted below belongs to the third turn.
  page();
  ASSERT_EQ(quorvella_test::answered(send(says("three"))), "");
  EXPECT_TRUE(context().at("brief").is_null());
  auto notices = [&](const std::string& id) {
    return q("SELECT count(*) FROM messages WHERE conversation_id = '" + id +
             "' AND json_extract(blocks_json, '$.kind') = 'context_unavailable'");
  };
  EXPECT_EQ(notices(chat), "1");
  const auto events = page();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const object& e) { return e.at("type") == "notice"; }), 1);
  end();

  const std::string first = chat;
  // A new chat brings a new session that hasn't had the Brief yet, so its first turn gets the last
  // known text and version along with its own notice.
  chat = new_chat();
  ASSERT_EQ(quorvella_test::answered(send(says("four"))), "");
  EXPECT_EQ(context().at("brief").at("text"), brief.at("text"));
  EXPECT_EQ(context().at("brief").at("version"), brief.at("version"));
  EXPECT_EQ(notices(chat), "1");
  EXPECT_EQ(notices(first), "1");
}

// Side by side, the parts come out as the form awaiting each in turn makes them, and the first
// failure in the parts' order wins whichever ends first.
TEST_F(Contexts, SideBySideAsInTurn) {
  ready();
  // The session is opened by hand, because inputs() builds the turn without the send.
  open(chat);
  std::ofstream(dir / f.id / "context.md") << "# Brief\n";
  queue("k", "a note");
  art::UserTurn t = says("everything");
  for (int i = 0; i < 3; ++i) t.images.push_back(picture("", 20 * i));
  t.uploads = {upload(33)};
  t.focus_image = picture("", 77);
  t.files = {document("notes.txt", "some notes"), document("script.pdf", pdf_of(3))};
  const std::string v = clip();
  t.videos = {{v, 40, std::nullopt}};
  const std::string press = run(f.id, f.s01);
  // Nine pictures, one over the limit of eight, so that the two forms must also agree on what
  // remains of a batch.
  for (int i = 0; i < 9; ++i) picture(press, 150 + i);
  t.batch_run = press;

  auto a = inputs(t, art::Overlap::side_by_side);
  // Built from the same turn right after the first. Had the first build used up the queued note,
  // the notes would differ and the comparison below would fail.
  auto b = inputs(t, art::Overlap::in_turn);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  // Sorting makes the order of keys irrelevant, so the comparison is about content.
  EXPECT_EQ(quorvella_base::json::sorted(a.value().context), quorvella_base::json::sorted(b.value().context));
  EXPECT_EQ(quorvella_base::json::sorted(a.value().attachments), quorvella_base::json::sorted(b.value().attachments));
  EXPECT_EQ(quorvella_base::json::sorted(a.value().pdfs), quorvella_base::json::sorted(b.value().pdfs));
  EXPECT_EQ(a.value().notes, b.value().notes);
  EXPECT_EQ(ids(a.value().attachments, "kind"),
            (Strings{"file", "file", "upload", "image", "image", "image", "image", "video", "batch"}));
  // Two files and an upload take indexes 0 to 2 and the shared pictures 3 to 5, so the focus
  // picture is at 6, after them.
  EXPECT_TRUE(a.value().attachments[6].at("focus").as_bool());

  // A missing document (the first in order) and another film's batch: the document's error.
  const std::string other_run = run(Repo::film("Other").id, std::nullopt);
  // Documents come before the batch in the parts' order, so their error must be the one reported
  // in both forms.
  t.files.insert(t.files.begin(), "doc_none");
  t.batch_run = other_run;
  for (auto how : {art::Overlap::side_by_side, art::Overlap::in_turn}) {
    auto failed = inputs(t, how);
    ASSERT_FALSE(failed);
    EXPECT_EQ(quorvella_test::error_text(failed.error()), "That file isn't in this project");
  }
  t.files.erase(t.files.begin());
  t.images.push_back("img_none");
  auto failed = inputs(t, art::Overlap::side_by_side);
  ASSERT_FALSE(failed);
  // With the document gone, an unknown picture stands before the batch, so the batch's error must
  // not be the one that comes out.
  EXPECT_NE(quorvella_test::error_text(failed.error()), "that run belongs to another project");
}

// A failed part stops the ones after it: whether the parts run side by side or in turn, a file
// that isn't on this computer is never downloaded for a part after one that failed, even while
// the failing one is still waiting for its own download.
TEST_F(Contexts, AFailedPartStopsTheOnesAfterIt) {
  ready();
  open(chat);
  auto media = quorvella_test::FakeMedia::make(&db());
  const auto path_of = [&](const std::string& id) {
    return q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", id));
  };
  // Gives the position of the first request for a path in the fake's calls, or the number of calls
  // if there was none. That number therefore means "not asked" as long as no further call is made.
  const auto asked = [&](const std::string& path) {
    const Strings calls = media->calls();
    return std::ranges::find(calls, "want_of " + path) - calls.begin();
  };
  std::ifstream in(path_of(picture("", 5)), std::ios::binary);
  // The bytes of a real picture, so that a download which succeeds yields something that can be
  // read as one.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  using quorvella_core::blobs::Original;
  int made = 0;
  // A picture of the film that isn't here and comes from the cloud as told.
  const auto away = [&](const std::string& run, std::chrono::milliseconds delay, bool fails) {
    // The row stays while its file is deleted, and the fake is told what to deliver for that path.
    // The counter is padded to 64 hex digits, so each picture gets an Original of its own.
    const std::string id = image(f.id, run, f.s01);
    std::filesystem::remove(path_of(id));
    media->knows(path_of(id), {f.id, Original{fmt::format("{:064x}", ++made)}, bytes, delay, fails});
    return id;
  };
  const auto turn = [&](bool first_fails, std::vector<std::string>& paths) {
    art::UserTurn t = says("look");
    const std::string press = run(f.id, f.s01);
    // The first picture takes 300 ms and the later ones no time at all. A form that started them
    // early would have asked for them long before the failure arrived.
    t.images = {away(run_id, std::chrono::milliseconds(300), first_fails),
                away(run_id, std::chrono::milliseconds(0), false)};
    t.batch_run = press;
    // The paths follow the parts' order: both shared pictures, then the one in the batch.
    paths = {path_of(t.images[0]), path_of(t.images[1]), path_of(away(press, std::chrono::milliseconds(0), false))};
    return t;
  };

  for (auto how : {art::Overlap::side_by_side, art::Overlap::in_turn}) {
    SCOPED_TRACE(how == art::Overlap::in_turn ? "in turn" : "side by side");
    std::vector<std::string> paths;
    // The call to turn() also fills in the paths, with new pictures each time, so no file brought
    // for one case can help another.
    auto failed = inputs(turn(true, paths), how);
    ASSERT_FALSE(failed);
    EXPECT_EQ(quorvella_test::error_text(failed.error()),
              "A picture isn't on this computer yet and couldn't be downloaded. Check your connection and try again.");
    const auto never = static_cast<std::ptrdiff_t>(media->calls().size());
    // The first picture was asked for, so the failure comes from its download and not from an
    // earlier check.
    EXPECT_LT(asked(paths[0]), never);
    for (std::size_t i = 1; i < paths.size(); ++i) {
      EXPECT_EQ(asked(paths[i]), never) << i;
      EXPECT_FALSE(std::filesystem::exists(paths[i])) << i;
    }

    // Once the first one comes, the later ones are brought, after it.
    auto built = inputs(turn(false, paths), how);
    ASSERT_TRUE(built) << built.error().to_string();
    // Order is proved by position: the second request comes after the first in spite of the first
    // one's delay, and the batch's picture comes last.
    EXPECT_LT(asked(paths[0]), asked(paths[1]));
    EXPECT_LT(asked(paths[1]), asked(paths[2]));
    EXPECT_EQ(built.value().context.at("sharedImages").as_array().size(), 2u);
    EXPECT_EQ(built.value().context.at("batch").at("images").as_array().size(), 1u);
  }
}

}  // namespace

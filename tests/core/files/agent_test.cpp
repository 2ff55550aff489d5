/*
 * Exercises what an agent can read of a project's documents: page ranges of extracted text, the
 * sentences given when there is no text, and the list of PDFs attached to a chat. The fixture
 * writes rows and text files directly, without going through the add path, so a test can set up
 * states such as a missing text file or a size that matches no real file. Refusals are turned into
 * strings with a "refused: " prefix, which lets one table hold both answers and errors.
 */
#include "core/files/agent.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "core/repo/chats.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/await.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = quorvella_core::files;
namespace chats = quorvella_core::repo::chats;
using quorvella_test::refusal;

class AgentDocuments : public quorvella_test::Records {
 protected:
  // A document row; its text file holds `text` unless that is none.
  std::string doc(const std::string& kind, const std::optional<std::string>& text, std::int64_t bytes = 10,
                  const std::string& pages = "NULL", const std::string& name = "Script") {
    // Ids count up from 1 in each test, so below ten rows their text order is also the order of
    // creation.
    const std::string id = "fil_" + std::to_string(++n);
    fs::create_directories(dir / f.id / "files");
    std::string rel_text = "NULL";
    if (text) {
      std::ofstream(dir / f.id / "files" / (id + ".txt"), std::ios::binary) << *text;
      rel_text = "'files/" + id + ".txt'";
    }
    // pages is spliced in as SQL, so it is either a number or the word NULL. The rel_path names a
    // file that is never written; only the text file can exist on disk.
    sql("INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, pages, bytes, sha256, "
        "created_at) VALUES ('" +
        id + "', '" + f.id + "', '" + name + "', '" + kind + "', 'files/" + id + "-s', " + rel_text + ", " + pages +
        ", " + std::to_string(bytes) + ", 'h" + id + "', 'x')");
    return id;
  }
  std::string read(const std::string& id, std::optional<std::int64_t> first = std::nullopt,
                   std::optional<std::int64_t> last = std::nullopt) {
    auto r = files::read_text(db(), f.id, id, first, last);
    return r ? r.value() : "refused: " + refusal(r.error());
  }
  quorvella_test::Film f = film();
  int n = 0;
};

TEST_F(AgentDocuments, PageRanges) {
  const auto one = doc("text", "just one page");
  const auto three = doc("pdf", "p one\fp two\fp three");
  const auto trailing = doc("pdf", "a\fb\f");
  const struct {
    std::string id;
    std::optional<std::int64_t> first, last;
    std::string answer;
  } cases[] = {
      {one, {}, {}, "just one page"},
      {three, 2, {}, "\n--- page 2 of 3 ---\np two\n--- page 3 of 3 ---\np three"},
      {three, 0, 1, "\n--- page 1 of 3 ---\np one"},
      {three, 9, {}, "\n--- page 3 of 3 ---\np three"},
      {three, 3, 2, "refused: Script has pages 1-3"},
      {trailing, 3, 3, "\n--- page 3 of 3 ---\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.id, c.first, c.last), c.answer) << c.id;
}

TEST_F(AgentDocuments, DocumentsWithoutTextAnswerASentence) {
  EXPECT_EQ(read(doc("image", std::nullopt, 10, "NULL", "Board.png")),
            "Board.png is an image; look at it with view_file.");
  EXPECT_EQ(read(doc("pdf", std::nullopt)), "Script has no text layer (a scan?). Ask the team for a text version.");
  EXPECT_EQ(read("fil_none"), "refused: That file isn't in this project");
  // Text that isn't valid UTF-8 is answered just like a text file that is gone.
  const auto broken = doc("text", std::string("\xff\xfe not UTF-8"));
  EXPECT_EQ(read(broken), "refused: That file's text is missing; add the file again");
  const auto gone = doc("text", "here for now");
  fs::remove(dir / f.id / "files" / (gone + ".txt"));
  EXPECT_EQ(read(gone), "refused: That file's text is missing; add the file again");
}

TEST_F(AgentDocuments, ThePdfsOfAChat) {
  // Only two of these belong in the answer. 20 pages at 20 MiB fits, and so does an unknown page
  // count; 25 pages is too long, 21 MiB (22'020'096 bytes) is too big, and the docx is no PDF.
  const auto fits = doc("pdf", std::nullopt, 20'971'520, "20");
  const auto long_one = doc("pdf", std::nullopt, 100, "25");
  const auto big = doc("pdf", std::nullopt, 22'020'096, "NULL");
  const auto word = doc("docx", std::nullopt, 100, "NULL");
  const auto unknown_pages = doc("pdf", std::nullopt, 100, "NULL");
  auto chat = chats::create_chat(db(), f.id, "chat");
  ASSERT_TRUE(chat) << chat.error().to_string();
  auto attach = [&](const std::string& role, const std::string& json) {
    // ASSERT_TRUE needs a function returning void, and a failure here leaves only the lambda, not
    // the test.
    ASSERT_TRUE(chats::add_message(db(), chat.value().id, role, boost::json::parse(json)));
  };
  auto file = [](const std::string& id) { return "{\"kind\":\"file\",\"id\":\"" + id + "\"}"; };
  attach("user", "{\"text\":\"a\",\"attachments\":[" + file(unknown_pages) + "," + file(fits) + "," + file(long_one) +
                     "," + file(big) + "," + file(word) + "]}");
  // Attachments the reader has to pass over: a repeat of a file already listed, another kind of
  // attachment, an id that is a number, and an id with no row. The message also has no text key.
  attach("user", "{\"attachments\":[" + file(fits) + ",{\"kind\":\"picture\",\"id\":\"" + big +
                     "\"},{\"kind\":\"file\",\"id\":7}," + file("fil_gone") + "]}");
  attach("assistant", "{\"attachments\":[" + file(long_one) + "]}");

  // The engine isn't passed to the call below; it is tied to the same database, and its call log
  // shows which paths were asked for.
  auto engine = quorvella_test::FakeMedia::make(&db());
  quorvella_core::runtime::Runtime rt(2);
  auto pdfs =
      quorvella_test::await(rt.executor(), files::agent_pdfs_in_chat(db(), rt.blocking(), f.id, chat.value().id));
  ASSERT_TRUE(pdfs) << pdfs.error().to_string();
  ASSERT_EQ(pdfs.value().size(), 2u);
  // The chat attached unknown_pages before fits, so this order comes from the ids and not from the
  // messages.
  EXPECT_EQ(pdfs.value()[0].id, fits) << "ascending ids";
  EXPECT_EQ(pdfs.value()[1].id, unknown_pages);
  EXPECT_EQ(pdfs.value()[0].filename, "Script");
  EXPECT_EQ(pdfs.value()[0].path, (dir / f.id / "files" / (fits + "-s")).string());
  // Each missing PDF was asked for once, in the list's order.
  EXPECT_EQ(engine->calls(),
            (std::vector<std::string>{"want_of " + pdfs.value()[0].path, "want_of " + pdfs.value()[1].path}));
}

}  // namespace

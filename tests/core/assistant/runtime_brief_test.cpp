// Brief drafting through the fake host's "oneoff": cleaning the answer, merging requests, the
// person's edit winning, and the failures retried once or not at all.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/assistant/brief/clean.hpp"
#include "core/context/file.hpp"
#include "core/context/versions.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/assistant/send_fixture.hpp"
#include "tests/support/documents.hpp"

namespace {

using quorvella_test::eventually;
using quorvella_test::Sends;
using boost::json::object;
namespace art = quorvella_core::assistant::runtime;
namespace context = quorvella_core::context;
namespace sync = quorvella_core::sync;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The rows set the cleaner's rules: a fence goes with or without a language word, a short line
// before the first heading goes, later headings stay, a text with no heading comes back whole, and
// a fence around white space gives an empty string. Two backticks are no fence and stay.
TEST(BriefClean, FencesAndPreambles) {
  // Longer than any preamble the cleaner may drop: the 19 characters of "Here is your Brief." go,
  // these 205 stay. The limit lies somewhere between, and this test doesn't fix it closer.
  const std::string long_intro(205, 'x');
  struct Row {
    std::string in, out;
  };
  for (const Row& r : std::vector<Row>{
           {"```markdown\n# Film\nText\n```", "# Film\nText"},
           {"  ```md\n# Film\n```  ", "# Film"},
           {"```\n# Film\n```", "# Film"},
           {"Here is your Brief.\n# Film\nText", "# Film\nText"},
           {long_intro + "\n# Film", long_intro + "\n# Film"},
           {"# Film\nText\n# Later", "# Film\nText\n# Later"},
           {"No heading at all", "No heading at all"},
           {"```\n  \n", ""},
           {"``", "``"},
       }) {
    EXPECT_EQ(quorvella_core::assistant::brief::clean(r.in), r.out) << r.in;
  }
}

class Drafts : public Sends {
 protected:
  // Builds one rule for the fake host's script. Serializing escapes the line breaks in the text,
  // so the rule stays on one line, and the closing newline lets it follow another rule such as
  // "oneoff sleep 700\n".
  static std::string answer(const std::string& text) {
    return "oneoff reply " +
           boost::json::serialize(object{{"messageId", "m1"},
                                         {"text", text},
                                         {"usage", object{{"input", 10}, {"output", 20}, {"estimatedUsd", 0.01}}}}) +
           "\n";
  }
  // The wait before a draft is cut to 100 ms: still long enough for requests made in a tight loop
  // to merge, short enough to keep the tests quick.
  art::AssistantRuntime& drafter(const std::string& rules) {
    return ready(rules, [](art::Config& c) { c.brief_debounce = 100ms; });
  }
  std::filesystem::path brief_path() const { return dir / f.id / "context.md"; }
  // A file that can't be opened reads as an empty string, so a Brief that wasn't written shows up
  // as a failed comparison.
  std::string brief_text() const {
    std::ifstream in(brief_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The brief_drafting states the page saw, and whether the context changed.
  Strings drafting_states() {
    Strings out;
    for (const auto& e : page()) {
      if (e.at("type") == "brief_drafting") out.emplace_back(e.at("state").as_string());
      if (e.at("type") == "project_context_changed") out.emplace_back("changed");
    }
    return out;
  }
  // Gathers states over many polls, since a call to page() hands over what came since the last
  // one. It stops once the newest state is a final one and the runtime no longer counts a draft as
  // running, so the next request starts afresh. At the time limit it returns what it has, and the
  // caller's comparison fails.
  Strings await_final(std::chrono::milliseconds limit = 10s) {
    Strings seen;
    eventually([&] {
      for (auto& s : drafting_states()) seen.push_back(s);
      return !seen.empty() && seen.back() != "drafting" && seen.back() != "changed" && !ar->brief_drafting(f.id);
    }, limit);
    return seen;
  }
  std::vector<context::BriefVersion> history() const { return context::brief_history(db(), f.id).value(); }
};

TEST_F(Drafts, ThreeRequestsMakeOneDraft) {
  drafter(answer("```markdown\n# Film\nA heist.\n```"));
  document("script.txt", "Three sisters plan a heist in Lisbon.", true);
  page();
  for (int i = 0; i < 3; ++i) ar->schedule_brief(f.id);
  // "changed" stands before "done": the new text is in place and announced by the time the draft
  // is reported finished.
  EXPECT_EQ(await_final(), (Strings{"drafting", "changed", "done"}));
  EXPECT_EQ(asked("oneoff").size(), 1u);
  EXPECT_EQ(brief_text(), "# Film\nA heist.");
  ASSERT_FALSE(history().empty());
  EXPECT_EQ(history()[0].author, "the files");
  EXPECT_EQ(history()[0].note, "From 1 file");
  const auto job = asked("oneoff")[0];
  EXPECT_EQ(job.at("job").at("kind"), "brief");
  EXPECT_EQ(job.at("job").at("files").as_array()[0].at("kind"), "text");
  EXPECT_EQ(job.at("timeoutMs"), 240000);
  // The draft's cost is booked under the job "brief" with the film's id as its source, not under a
  // chat.
  EXPECT_EQ(q("SELECT job || ' ' || source_id FROM agent_api_usage"), "brief " + f.id);
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'brief_draft'"), R"({"message":null,"state":"done"})");
}

TEST_F(Drafts, RequestsDuringADraftMakeOneRedraft) {
  // The 700 ms sleep keeps the first draft at the model while the next three requests arrive.
  drafter("oneoff sleep 700\n" + answer("# Film"));
  document("script.txt", "Three sisters plan a heist in Lisbon.", true);
  page();
  ar->schedule_brief(f.id);
  // Without this wait the later requests would fall into the first one's debounce, and a single
  // draft would answer them all.
  ASSERT_TRUE(eventually([&] { return ar->brief_drafting(f.id); }));
  for (int i = 0; i < 3; ++i) ar->schedule_brief(f.id);
  // The first draft ends without a "changed" or "done" of its own. The second "drafting" is the
  // redraft that answers the three later requests together, hence two asks in total.
  EXPECT_EQ(await_final(), (Strings{"drafting", "drafting", "changed", "done"}));
  EXPECT_EQ(asked("oneoff").size(), 2u);
}

TEST_F(Drafts, ThePersonsEditWinsAndEqualTextsAreNotSaved) {
  sync::as_origin(sync::you, [&] { ASSERT_TRUE(context::create(db(), brief_path(), "# Film\nOld.\n")); });
  // The answer differs from the saved text in outer white space alone: leading and trailing
  // spaces, and no final newline.
  drafter("oneoff sleep 500\n" + answer("  # Film\nOld.  "));
  document("a.txt", "one", true);
  document("b.txt", "two", true);
  const std::size_t versions = history().size();
  page();

  // Equal apart from white space: done, no version, the context still announced.
  ar->schedule_brief(f.id);
  EXPECT_EQ(await_final(), (Strings{"drafting", "changed", "done"}));
  EXPECT_EQ(history().size(), versions);

  // The person saves while the model works: overtaken, their text stays, the draft beneath.
  wait(ar->host().terminate());
  script(opens() + "oneoff sleep 2500\n" + answer("# Film\nFrom the files."));
  ar->schedule_brief(f.id);
  // The person's save must come after the model was asked and before it answers; the 2500 ms sleep
  // leaves the room for that.
  ASSERT_TRUE(eventually([&] { return !asked("oneoff").empty() && asked("oneoff").size() == 2; }));
  sync::as_origin(sync::you, [&] {
    ASSERT_TRUE(context::save_brief(db(), f.id, "# Film\nMine.\n", "you", std::nullopt, std::nullopt));
  });
  EXPECT_EQ(await_final(), (Strings{"drafting", "overtaken"}));
  EXPECT_EQ(brief_text(), "# Film\nMine.\n");
  const auto h = history();
  ASSERT_GE(h.size(), 2u);
  // The history runs newest first, so index 1 is the entry just under the latest: the draft is
  // kept as a version though it didn't become the Brief's text.
  EXPECT_EQ(h[1].author, "the files");
  EXPECT_EQ(h[1].note, "From 2 files");
}

TEST_F(Drafts, WhatTheModelIsSentAndNothingToDraft) {
  drafter(answer("# Film"));
  // No document: nothing to draft, nothing asked.
  page();
  ar->schedule_brief(f.id);
  EXPECT_EQ(await_final(), (Strings{"drafting", "idle"}));
  EXPECT_TRUE(asked("oneoff").empty());

  std::vector<std::vector<quorvella_test::PdfText>> pages;
  // With 25 pages this PDF is sent as extracted text, while the one-page PDF below goes as a PDF
  // and is listed under "pdfs" too.
  for (int i = 0; i < 25; ++i) pages.push_back({{72, 720, 12, fmt::format("Scene {}", i + 1)}});
  const std::string big = document("long.pdf", quorvella_test::tiny_pdf(pages), true);
  const std::string small = document("short.pdf", quorvella_test::tiny_pdf({{{72, 720, 12, "Short"}}}), true);
  document("chat-only.txt", "not the film's", false);
  ar->schedule_brief(f.id);
  EXPECT_EQ(await_final().back(), "done");
  const auto job = asked("oneoff").back();
  const auto& files = job.at("job").at("files").as_array();
  ASSERT_EQ(files.size(), 2u);  // newest first, the chat's own document left out
  EXPECT_EQ(files[0].at("id"), boost::json::value(small));
  EXPECT_EQ(files[0].at("kind"), "pdf");
  EXPECT_EQ(files[1].at("id"), boost::json::value(big));
  EXPECT_EQ(files[1].at("kind"), "text");
  ASSERT_EQ(job.at("pdfs").as_array().size(), 1u);
  EXPECT_EQ(job.at("pdfs").as_array()[0].at("id"), boost::json::value(small));
  EXPECT_EQ(job.at("job").at("film"), "Film");
}

// A failure naming "API key" is final; any other is tried once more after the retry wait.
TEST_F(Drafts, FailuresRetriedOnceOrNot) {
  struct Row {
    std::string name;
    std::string rule;
    // How often the model is asked in total: 1 means no retry, 2 means one.
    std::size_t asked;
    std::string message;
  };
  for (const Row& r : std::vector<Row>{
           {"a key refused", "oneoff raw {\"error\":\"invalid API key\",\"ok\":false,\"replyTo\":\"{id}\"}\n", 1,
            "rejected: invalid API key"},
           {"the host busy", "oneoff raw {\"error\":\"request timed out\",\"ok\":false,\"replyTo\":\"{id}\"}\n", 2,
            "rejected: request timed out"},
           {"an empty answer", answer("```\n\n```"), 2, "The model returned an empty Brief"},
       }) {
    SCOPED_TRACE(r.name);
    // The first row has no runtime yet. Later rows stop the old host, so that the new rule is the
    // one in force.
    if (ar) wait(ar->host().terminate());
    // Clearing the record makes asked() count this row's requests alone.
    std::filesystem::remove(dir / "record");
    drafter(r.rule);
    // The rows share one database, so the document is added once and found again by the later
    // rows.
    if (q("SELECT count(*) FROM project_files") == "0") document("a.txt", "one", true);
    page();
    ar->schedule_brief(f.id);
    // A single "drafting" even where the model was asked twice: the page isn't told of the retry.
    EXPECT_EQ(await_final(), (Strings{"drafting", "failed"}));
    EXPECT_EQ(asked("oneoff").size(), r.asked);
    // Earlier rows leave their events in the same table, so the newest is picked by rowid.
    EXPECT_EQ(q("SELECT json_extract(data_json, '$.message') FROM events WHERE kind = 'brief_draft' ORDER BY rowid DESC LIMIT 1"),
              r.message);
  }
}

}  // namespace

// Step wording, error classes and cleaned titles: pure text making, as tables.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/title/clean.hpp"
#include "core/assistant/work/words.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace work = quorvella_core::assistant::work;
namespace art = quorvella_core::assistant::runtime;
using work::StepPhase;

// The film made here supplies the id that `work::words` takes beside the database, so a step can
// be worded from the film's own records as well as from its arguments.
class Wording : public quorvella_test::Records {
 protected:
  quorvella_test::Film f = film();
  // Joining the three parts lets one string comparison check icon, title and detail together. A
  // missing detail prints as "-", which keeps it apart from an empty one. Malformed JSON in a row
  // throws here instead of being worded.
  std::string line(std::string_view tool, std::string_view args, const StepPhase& p) {
    const work::Words w = work::words(db(), f.id, tool, boost::json::parse(args), p);
    return w.icon + " | " + w.title + " | " + w.detail.value_or("-");
  }
};

TEST_F(Wording, TitlesByToolAndPhase) {
  // Something has to follow the prefix: the bare prefix and a name without it both give nothing,
  // while the full form gives the name with the prefix cut off.
  EXPECT_EQ(work::ours("mcp__quorvella__"), std::nullopt);
  EXPECT_EQ(work::ours("mcp__quorvella__list_scenes"), "list_scenes");
  EXPECT_EQ(work::ours("list_scenes"), std::nullopt);

  const StepPhase run = StepPhase::running();
  const StepPhase failed = StepPhase::failed();
  const StepPhase stopped = StepPhase::stopped();
  // Counts come from the length of a list, yet a missing or empty `image_ids` still reads as 1
  // image. One named asset moves into the title ("Adding Mira to the library"), while two go to
  // the detail as "A, B" under a count of 2.
  struct Case {
    std::string tool, args;
    // For a finished step the result text matters too: with `liked` false, "a card" is worded as a
    // question put to the user and "ok" as a change made. The string "false" is not the boolean,
    // so that row reads as a like.
    StepPhase phase;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"read_file", R"({"file_id": "nope", "from_page": 3, "to_page": 5})", run,
       "read | Reading a project file, pages 3\u20135 | -"},
      {"read_file", R"({"file_id": "nope", "from_page": 3, "to_page": 5})", failed, "read | Couldn't read a project file | -"},
      {"read_file", R"({"to_page": 5})", run, "read | Reading a project file | -"},
      {"read_file", R"({"from_page": 4, "to_page": 4})", run, "read | Reading a project file, page 4 | -"},
      {"view_file", R"({"from_page": 1, "to_page": 2})", run, "look | Looking at a project file | -"},
      {"view_images", R"({"image_ids": []})", run, "look | Looking at 1 image | -"},
      {"view_images", R"({})", run, "look | Looking at 1 image | -"},
      {"view_images", R"({"image_ids": ["a", "b", "c"]})", StepPhase::done(""), "look | Looked at 3 images | -"},
      {"add_variants", R"({"names": ["Smile"], "asset": "Mira"})", run, "library | Adding 1 variant to Mira | Smile"},
      {"add_variants", R"({})", run, "library | Adding 1 variant | -"},
      {"add_variants", R"({"names": ["a", "b"]})", run, "library | Adding 2 variants | a, b"},
      {"create_assets", R"({"items": [{"name": "Mira"}]})", run, "library | Adding Mira to the library | -"},
      {"create_assets", R"({"items": [{"kind": "x"}]})", run, "library | Adding 1 thing to the library | -"},
      {"create_assets", R"({"items": [{"name": "A"}, {"name": "B"}]})", run, "library | Adding 2 things to the library | A, B"},
      {"create_scenes", R"({"items": [{"code": "1A"}, {"code": "1B"}]})", StepPhase::done(""), "library | Added 1A, 1B | -"},
      {"create_scenes", R"({"items": []})", StepPhase::done(""), "library | Added scenes | -"},
      {"generate", R"({})", run, "make | Setting up images | -"},
      {"generate", R"({})", failed, "make | Couldn't start images | -"},
      {"generate", R"({"settings": {"count": 1, "prompt": " a cat "}})", run, "make | Setting up 1 image | a cat"},
      {"generate", R"({"settings": {"count": 2}})", StepPhase::done(R"({"run_id": "run-elsewhere", "status": "awaiting_confirm"})"),
       "make | Asked you to confirm 2 images | -"},
      {"like_image", R"({"liked": "false"})", run, "change | Liking an image | -"},
      {"like_image", R"({"liked": false})", StepPhase::done("a card"), "change | Asked you about unliking an image | -"},
      {"like_image", R"({"liked": false})", StepPhase::done("ok"), "change | Unliked an image | -"},
      {"search_chats", R"({"query": " rain "})", run, "search | Searching other chats for \u201crain\u201d | -"},
      {"lock_image", R"({"asset": "Mira", "variant": "Smile"})", run, "library | Locking a frame for Mira \u00b7 Smile | -"},
      {"set_generator", R"({"prompt": "p"})", run, "change | Changing the prompt | p"},
      {"list_videos", R"({"scene": "S01"})", run, "read | Checking S01's videos | -"},
      {"something_new", R"({})", run, "change | Working | -"},
      {"something_new", R"({})", StepPhase::done(""), "change | Worked on the film | -"},
      {"something_new", R"({})", failed, "change | Something didn't work | -"},
      {"add_note", R"({"scene_code": 12, "text": "x"})", stopped, "note | Stopped while leaving a note | x"},
      {"add_note", R"({"scene_code": "12"})", stopped, "note | Stopped while leaving a note on 12 | -"},
      {"get_project_context", R"({})", stopped, "read | Stopped while reading the Brief | -"},
  };
  // A mismatch does not stop the loop, so one run lists all the wrong rows. Rows with the same
  // tool and arguments are told apart by their expected text.
  for (const Case& c : cases) EXPECT_EQ(line(c.tool, c.args, c.phase), c.want) << c.tool << " " << c.args;
}

TEST_F(Wording, AGenerateOfAnotherFilmIsWordedFromItsArguments) {
  const auto other = film("Other");
  const std::string elsewhere = run(other.id, other.s01);
  const std::string here = run(f.id, f.s01);
  // Both runs get the same settings, so the film they belong to is what decides the wording. The 3
  // stored here against the 2 in the arguments shows which source the title used.
  sql("UPDATE runs SET settings_json = json_set(settings_json, '$.count', 3, '$.prompt', 'a dog') WHERE id IN ('" +
      here + "', '" + elsewhere + "')");
  const std::string args = R"({"settings": {"count": 2}})";
  // The title keeps the 2 from the arguments and names no scene, so nothing of the other film's
  // run shows.
  EXPECT_EQ(line("generate", args, StepPhase::done(R"({"run_id": ")" + elsewhere + R"("})")), "make | Started 2 images | -");
  // For a run of this film the stored record wins over the arguments: 3 images, its scene, and its
  // prompt as the detail.
  EXPECT_EQ(line("generate", args, StepPhase::done(R"({"run_id": ")" + here + R"("})")),
            "make | Started 3 images in S01 | a dog");
}

// Matching ignores case, as "RATE LIMIT" and "Invalid API Key" show. A 401 decides the class even
// beside the word "quota", and empty or unfamiliar text falls to "other".
TEST(ErrorClasses, ByTheirText) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"quota exceeded: 401", "auth_expired"},
           {"RATE LIMIT hit", "rate_limited"},
           {"", "other"},
           {"HTTP 429", "rate_limited"},
           {"Billing problem", "usage_limit"},
           {"Invalid API Key", "auth_expired"},
           {"boom", "other"}}) {
    EXPECT_EQ(art::class_text(art::AssistantRuntime::classify_error(text)), want) << text;
  }
}

// Length is limited to 60 characters: 60 pass whole, while 61 become the first 59 plus an
// ellipsis, which makes 60 again.
TEST(TitleCleaning, CleanedFromTheAnswer) {
  // The first line with text is used. `Title:` is removed even when repeated, but the lower-case
  // form stays. Quotes go before final dots, so `"The Heist."` loses its dot; in `"Dusk. "` the
  // space inside the quotes shields the dot, which is kept.
  for (const auto& [answer, want] : std::vector<std::pair<std::string, std::string>>{
           {"Title: \"The Heist.\"", "The Heist"},
           {"\n  \n  ** Night Shift **  \nsecond line", "Night Shift"},
           {"Title:Title: Dawn!!!", "Dawn"},
           {"\"Dusk. \"", "Dusk."},
           {"title: lower", "title: lower"},
           {"", ""},
           {"\"\".. ", ""},
           {"\r\nCRLF\r\n", "CRLF"},
           {"\u201cCurly\u201d", "\u201cCurly\u201d"},
           {std::string(60, 'a'), std::string(60, 'a')},
           {std::string(61, 'a'), std::string(59, 'a') + "\u2026"},
           {std::string(61, 'a') + "\u00e9", std::string(59, 'a') + "\u2026"}}) {
    EXPECT_EQ(quorvella_core::assistant::title::clean(answer), want) << answer;
  }
}

}  // namespace

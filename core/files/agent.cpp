/*
 * Turns a film's stored documents into what the model can read: extracted text, a page range, a
 * whole PDF or a JSON description of one document. The text paths share `text_in`, which checks
 * the document, finds its text file and validates the bytes. The two coroutines run their database
 * and file work as jobs on the blocking pool. While `may_fetch` is set, a job that finds its file
 * absent reports that instead of fetching; the coroutine then awaits permission, clears
 * `may_fetch` and runs the same job again.
 */
#include "core/files/agent.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "base/files.hpp"
#include "base/json_describe.hpp"
#include "base/unicode.hpp"
#include "core/blobs/assistant_jpeg.hpp"
#include "core/blobs/bring_here.hpp"
#include "core/db/tx.hpp"
#include "core/files/documents.hpp"
#include "core/repo/chats.hpp"
#include "core/store/blocking.hpp"
#include "core/store/files.hpp"

namespace quorvella_core::files {

// The described members are what the JSON conversion in `to_json` can see, so a new field has to
// be listed here as well.
BOOST_DESCRIBE_STRUCT(AgentPdf, (), (id, filename, path))

namespace {

// Passed to each bring separately, so three absent PDFs in one chat can take up to 180 seconds in
// all.
constexpr std::chrono::seconds bring_wait{60};

// Splits at form feeds. The result always has at least one page: empty text gives one empty page,
// and "a\f" gives "a" and an empty second page. The pages are views, so the text must outlive
// them.
std::vector<std::string_view> pages_of(std::string_view text) {
  std::vector<std::string_view> pages;
  for (;;) {
    const auto ff = text.find('\f');
    pages.push_back(text.substr(0, ff));
    if (ff == std::string_view::npos) return pages;
    text.remove_prefix(ff + 1);
  }
}

// Needs n >= 1, which `pages_of` guarantees; std::clamp is undefined when the upper bound is below
// the lower. With n = 5, page 0 becomes 1 and page 9 becomes 5.
std::int64_t clamp_page(std::optional<std::int64_t> page, std::int64_t fallback, std::int64_t n) {
  return std::clamp<std::int64_t>(page.value_or(fallback), 1, n);
}

}  // namespace

boost::json::value to_json(const AgentPdf& pdf) { return quorvella_base::json::to_value(pdf); }

namespace {

// The extracted text, none when the document has no text file. A text file that isn't here is
// brought, unless `bring` is false: then `absent` is set and nothing is read.
Result<std::optional<std::string>> text_in(const db::Db& db, std::string_view project_id, std::string_view file_id,
                                           bool bring, bool* absent) {
  // Only the failure matters here: the query below selects by file id alone, so this lookup is
  // what ties the document to the project.
  BOOST_OUTCOME_TRY(get(db, project_id, file_id));
  BOOST_OUTCOME_TRY(auto text_path, db.read()->query_optional<std::optional<std::string>>(
                                        "SELECT text_path FROM project_files_here WHERE id = ?1", file_id));
  // The outer optional is empty when there is no row, the inner one when the column is NULL; both
  // mean no text file.
  if (!text_path || !*text_path) return std::optional<std::string>{};
  const std::filesystem::path path = **text_path;
  // `absent` is written only when `bring` is false, which is why `text_of` may pass a null pointer
  // for it.
  if (!bring && !quorvella_base::is_file(path)) {
    *absent = true;
    return std::optional<std::string>{};
  }
  (void)blobs::bring_here(db, path, bring_wait);
  // The outcome of the bring is not examined: if the file still can't be read, this read fails and
  // the rejection below answers.
  auto bytes = store::read_file(path);
  const std::string_view text =
      bytes ? std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size())
            : std::string_view();
  if (!bytes || !quorvella_base::unicode::is_utf8(text)) {
    return Error::rejected("That file's text is missing; add the file again");
  }
  return std::optional<std::string>(std::string(text));
}

}  // namespace

Result<std::optional<std::string>> text_of(const db::Db& db, std::string_view project_id, std::string_view file_id) {
  return text_in(db, project_id, file_id, true, nullptr);
}

Result<std::string> read_text(const db::Db& db, std::string_view project_id, std::string_view file_id,
                              std::optional<std::int64_t> first, std::optional<std::int64_t> last) {
  BOOST_OUTCOME_TRY(auto doc, get(db, project_id, file_id));
  BOOST_OUTCOME_TRY(auto text, text_of(db, project_id, file_id));
  if (!text) {
    if (doc.kind == "image") return fmt::format("{} is an image; look at it with view_file.", doc.name);
    return fmt::format("{} has no text layer (a scan?). Ask the team for a text version.", doc.name);
  }
  const auto pages = pages_of(*text);
  const auto n = static_cast<std::int64_t>(pages.size());
  // A missing bound means the text's first or last page. Of 5 pages, 4 to 9 becomes 4 to 5, while
  // 4 to 2 stays reversed and is rejected.
  const std::int64_t from = clamp_page(first, 1, n), to = clamp_page(last, n, n);
  if (from > to) return Error::rejected(fmt::format("{} has pages 1-{}", doc.name, n));
  if (n == 1) return std::string(pages.front());
  std::string out;
  for (std::int64_t i = from; i <= to; ++i) {
    out += fmt::format("\n--- page {} of {} ---\n", i, n);
    out += pages[static_cast<std::size_t>(i - 1)];
  }
  return out;
}

Result<std::optional<AgentPdf>> agent_pdf(const db::Db& db, std::string_view project_id, std::string_view file_id) {
  BOOST_OUTCOME_TRY(auto doc, get(db, project_id, file_id));
  const bool fits =
      doc.kind == "pdf" && doc.bytes <= agent_pdf_max_bytes && (!doc.pages || *doc.pages <= agent_pdf_max_pages);
  if (!fits) return std::optional<AgentPdf>{};
  return std::optional<AgentPdf>(AgentPdf{doc.id, doc.name, doc.path});
}

runtime::asio::awaitable<Result<std::vector<AgentPdf>>> agent_pdfs_in_chat(db::Db db, runtime::BlockingPool& pool,
                                                                           std::string project_id, std::string chat_id,
                                                                           blobs::MayFetch may_fetch) {
  auto collect = [&]() -> Result<std::vector<AgentPdf>> {
    BOOST_OUTCOME_TRY(auto messages, repo::chats::messages(db, chat_id));
    std::map<std::string, AgentPdf> by_id;  // byte-wise ascending ids
    for (const auto& m : messages) {
      // Message content is free-form JSON, so entries of another shape are skipped rather than
      // failing the whole chat.
      if (m.role != "user" || !m.content.is_object()) continue;
      const auto* attachments = m.content.as_object().if_contains("attachments");
      if (attachments == nullptr || !attachments->is_array()) continue;
      for (const auto& a : attachments->as_array()) {
        if (!a.is_object()) continue;
        const auto* kind = a.as_object().if_contains("kind");
        const auto* id = a.as_object().if_contains("id");
        if (kind == nullptr || !kind->is_string() || kind->as_string() != "file") continue;
        if (id == nullptr || !id->is_string()) continue;
        const std::string file_id(id->as_string());
        if (by_id.contains(file_id)) continue;
        // A document that can't be looked up or doesn't fit the PDF limits is left out without an
        // error.
        auto pdf = agent_pdf(db, project_id, file_id);
        if (pdf && pdf.value()) by_id.emplace(file_id, std::move(*pdf.value()));
      }
    }
    std::vector<AgentPdf> out;
    for (auto& [id, pdf] : by_id) out.push_back(std::move(pdf));
    return out;
  };
  auto pdfs = co_await store::blocking(pool, collect);
  if (!pdfs) co_return pdfs.error();
  for (const auto& pdf : pdfs.value()) {
    // False: it isn't here and may not be brought yet.
    auto bring = [&db, &pdf, &may_fetch]() -> Result<bool> {
      // `may_fetch` is captured by reference: once it is cleared below, this check passes for the
      // second run and for every later PDF.
      if (may_fetch && !quorvella_base::is_file(pdf.path)) return false;
      (void)blobs::bring_here(db, pdf.path, bring_wait);
      return true;
    };
    Result<bool> brought = co_await store::blocking(pool, bring);
    if (brought && !brought.value()) {
      if (!co_await may_fetch()) co_return blobs::fetch_stopped();
      may_fetch = nullptr;  // granted once, for good
      brought = co_await store::blocking(pool, bring);
    }
    if (!brought) co_return brought.error();
  }
  co_return std::move(pdfs).value();
}

// Counts lead bytes, so a character is never split. For "héy" and max 2, the third character
// starts at byte 3, giving "hé" and a count of 3. The loop runs on past the cut because the total
// covers the whole text.
std::pair<std::string_view, std::size_t> first_chars(std::string_view utf8, std::size_t max) {
  std::size_t chars = 0;
  std::size_t cut = utf8.size();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (chars == max) cut = std::min(cut, i);
    ++chars;
  }
  return {utf8.substr(0, cut), chars};
}

runtime::asio::awaitable<Result<MessageFacts>> agent_message_facts(db::Db db, runtime::BlockingPool& pool,
                                                                   std::string project_id, std::string file_id,
                                                                   blobs::MayFetch may_fetch) {
  // None: the document isn't here and may not be brought yet.
  auto look = [&]() -> Result<std::optional<MessageFacts>> {
    BOOST_OUTCOME_TRY(auto doc, get(db, project_id, file_id));
    if (!quorvella_base::is_file(doc.path)) {
      if (may_fetch) return std::optional<MessageFacts>();
      (void)blobs::bring_here(db, doc.path, bring_wait);
    }
    BOOST_OUTCOME_TRY(auto pdf, agent_pdf(db, project_id, file_id));
    // `facts` stays null here and is filled in by the branch below that fits the document.
    return std::optional<MessageFacts>(MessageFacts{std::move(doc), nullptr, std::move(pdf)});
  };
  // Once a file may be brought, every later one may too.
  auto may_bring = [&may_fetch]() -> runtime::asio::awaitable<bool> {
    if (!may_fetch) co_return true;
    if (!co_await may_fetch()) co_return false;
    may_fetch = nullptr;
    co_return true;
  };
  Result<std::optional<MessageFacts>> read = co_await store::blocking(pool, look);
  // The second run can't come back empty, since `may_bring` has cleared `may_fetch` by then; the
  // dereference below relies on that.
  if (read && !read.value()) {
    if (!co_await may_bring()) co_return blobs::fetch_stopped();
    read = co_await store::blocking(pool, look);
  }
  if (!read) co_return read.error();
  MessageFacts out = std::move(*read.value());
  const ProjectFile& doc = out.file;
  // A PDF over the size or page limit has no `pdf` and goes on to the text branch.
  if (out.pdf) {
    out.facts = boost::json::object{{"id", doc.id}, {"kind", "pdf"}, {"name", doc.name}};
    co_return out;
  }
  if (doc.kind == "image") {
    // `may_fetch` is already empty if permission was granted above, so it isn't asked for twice.
    Result<std::string> data = co_await blobs::assistant_jpeg_b64_off(pool, doc.path, may_fetch);
    if (!data) co_return data.error();
    out.facts = boost::json::object{{"data", std::move(data).value()}, {"id", doc.id}, {"kind", "image"}, {"name", doc.name}};
    co_return out;
  }
  bool absent = false;
  auto reading = [&]() -> Result<std::optional<std::string>> {
    // `!may_fetch` is evaluated on each run: false while permission is pending, true on the run
    // after it was granted.
    return text_in(db, project_id, file_id, !may_fetch, &absent);
  };
  Result<std::optional<std::string>> text = co_await store::blocking(pool, reading);
  if (text && absent) {
    if (!co_await may_bring()) co_return blobs::fetch_stopped();
    text = co_await store::blocking(pool, reading);
  }
  if (!text) co_return text.error();
  if (!text.value()) {
    out.facts = boost::json::object{{"id", doc.id}, {"kind", "unreadable"}, {"name", doc.name}};
    co_return out;
  }
  // `shown` is a view into `text`, copied into the JSON below. A text of 150,000 characters shows
  // 120,000 and reports 150,000 as "totalChars", which tells the reader it was cut.
  const auto [shown, total] = first_chars(*text.value(), agent_text_max_chars);
  out.facts = boost::json::object{{"id", doc.id},
                                  {"kind", "text"},
                                  {"name", doc.name},
                                  {"text", shown},
                                  {"totalChars", static_cast<std::uint64_t>(total)}};
  co_return out;
}

}  // namespace quorvella_core::files

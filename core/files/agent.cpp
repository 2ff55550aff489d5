#include "core/files/agent.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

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

BOOST_DESCRIBE_STRUCT(AgentPdf, (), (id, filename, path))

namespace {

constexpr std::chrono::seconds bring_wait{60};

std::vector<std::string_view> pages_of(std::string_view text) {
  std::vector<std::string_view> pages;
  for (;;) {
    const auto ff = text.find('\f');
    pages.push_back(text.substr(0, ff));
    if (ff == std::string_view::npos) return pages;
    text.remove_prefix(ff + 1);
  }
}

std::int64_t clamp_page(std::optional<std::int64_t> page, std::int64_t fallback, std::int64_t n) {
  return std::clamp<std::int64_t>(page.value_or(fallback), 1, n);
}

}  // namespace

boost::json::value to_json(const AgentPdf& pdf) { return quorvella_base::json::to_value(pdf); }

Result<std::optional<std::string>> text_of(const db::Db& db, std::string_view project_id, std::string_view file_id) {
  BOOST_OUTCOME_TRY(get(db, project_id, file_id));
  BOOST_OUTCOME_TRY(auto text_path, db.read()->query_optional<std::optional<std::string>>(
                                        "SELECT text_path FROM project_files_here WHERE id = ?1", file_id));
  if (!text_path || !*text_path) return std::optional<std::string>{};
  const std::filesystem::path path = **text_path;
  (void)blobs::bring_here(db, path, bring_wait);
  auto bytes = store::read_file(path);
  const std::string_view text =
      bytes ? std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size())
            : std::string_view();
  if (!bytes || !quorvella_base::unicode::is_utf8(text)) {
    return Error::rejected("That file's text is missing; add the file again");
  }
  return std::optional<std::string>(std::string(text));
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
                                                                           std::string project_id,
                                                                           std::string chat_id) {
  auto collect = [&]() -> Result<std::vector<AgentPdf>> {
    BOOST_OUTCOME_TRY(auto messages, repo::chats::messages(db, chat_id));
    std::map<std::string, AgentPdf> by_id;  // byte-wise ascending ids
    for (const auto& m : messages) {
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
    auto bring = [&db, &pdf]() -> Result<void> {
      (void)blobs::bring_here(db, pdf.path, bring_wait);
      return success();
    };
    if (auto brought = co_await store::blocking(pool, bring); !brought) co_return brought.error();
  }
  co_return std::move(pdfs).value();
}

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
                                                                   std::string project_id, std::string file_id) {
  auto look = [&]() -> Result<MessageFacts> {
    BOOST_OUTCOME_TRY(auto doc, get(db, project_id, file_id));
    (void)blobs::bring_here(db, doc.path, bring_wait);
    BOOST_OUTCOME_TRY(auto pdf, agent_pdf(db, project_id, file_id));
    return MessageFacts{std::move(doc), nullptr, std::move(pdf)};
  };
  Result<MessageFacts> read = co_await store::blocking(pool, look);
  if (!read) co_return read.error();
  MessageFacts out = std::move(read).value();
  const ProjectFile& doc = out.file;
  if (out.pdf) {
    out.facts = boost::json::object{{"id", doc.id}, {"kind", "pdf"}, {"name", doc.name}};
    co_return out;
  }
  if (doc.kind == "image") {
    Result<std::string> data = co_await blobs::assistant_jpeg_b64_off(pool, doc.path);
    if (!data) co_return data.error();
    out.facts = boost::json::object{{"data", std::move(data).value()}, {"id", doc.id}, {"kind", "image"}, {"name", doc.name}};
    co_return out;
  }
  auto reading = [&]() -> Result<std::optional<std::string>> { return text_of(db, project_id, file_id); };
  Result<std::optional<std::string>> text = co_await store::blocking(pool, reading);
  if (!text) co_return text.error();
  if (!text.value()) {
    out.facts = boost::json::object{{"id", doc.id}, {"kind", "unreadable"}, {"name", doc.name}};
    co_return out;
  }
  const auto [shown, total] = first_chars(*text.value(), agent_text_max_chars);
  out.facts = boost::json::object{{"id", doc.id},
                                  {"kind", "text"},
                                  {"name", doc.name},
                                  {"text", shown},
                                  {"totalChars", static_cast<std::uint64_t>(total)}};
  co_return out;
}

}  // namespace quorvella_core::files

#pragma once
// The assistant's reading of a film's documents: a document's text, a page range of it for
// the model, and the PDFs attached to a chat, handed to the agent host as files of their own.
// A file that isn't on this computer yet is brought here first (at most 60 s).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_fwd.hpp"
#include "core/blobs/assistant_jpeg.hpp"
#include "core/db/db.hpp"
#include "core/files/documents.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::files {

struct AgentPdf {
  std::string id;
  std::string filename;
  std::string path;

  bool operator==(const AgentPdf&) const = default;
};

// "id", "filename", "path".
boost::json::value to_json(const AgentPdf& pdf);

inline constexpr std::int64_t agent_pdf_max_bytes = 20'971'520;  // 20 MiB
inline constexpr std::int64_t agent_pdf_max_pages = 20;
// The characters of a document's text the model is shown at most.
inline constexpr std::size_t agent_text_max_chars = 120'000;

// How a document is shown to the model: "kind" "pdf" (sent whole, `pdf` set), "image" with
// "data" (Base64 JPEG), "text" with the first 120,000 characters and "totalChars", or
// "unreadable"; each with "id" and "name".
struct MessageFacts {
  ProjectFile file;
  boost::json::value facts;
  std::optional<AgentPdf> pdf;
};

// The first `max` characters (Unicode scalar values) of UTF-8 text, and how many it has.
std::pair<std::string_view, std::size_t> first_chars(std::string_view utf8, std::size_t max);

// The extracted text, or none when the document has no text file. Blocks.
Result<std::optional<std::string>> text_of(const db::Db& db, std::string_view project_id, std::string_view file_id);
// Pages `first` to `last` (each clamped into the text's pages), each under a header when the
// text has two or more; a document without text answers a sentence saying so. Blocks.
Result<std::string> read_text(const db::Db& db, std::string_view project_id, std::string_view file_id,
                              std::optional<std::int64_t> first, std::optional<std::int64_t> last);
// The document when it is a PDF of at most 20 MiB and 20 pages (or unknown pages). Blocks.
Result<std::optional<AgentPdf>> agent_pdf(const db::Db& db, std::string_view project_id, std::string_view file_id);
// The PDFs attached to the chat's messages from the person, once each, by ascending id; each
// brought here in turn, the first that isn't here once `may_fetch` allows (none: at once).
runtime::asio::awaitable<Result<std::vector<AgentPdf>>> agent_pdfs_in_chat(db::Db db, runtime::BlockingPool& pool,
                                                                           std::string project_id, std::string chat_id,
                                                                           blobs::MayFetch may_fetch = {});
// The document of the film as the model is shown it, brought here first; its reads and its
// picture run on the pool under the caller's origin. A job that throws is "image task failed: ".
// With `may_fetch`, what is here is read at once and a file that isn't here (the document, its
// picture or its text) is brought only once `may_fetch` allows.
runtime::asio::awaitable<Result<MessageFacts>> agent_message_facts(db::Db db, runtime::BlockingPool& pool,
                                                                   std::string project_id, std::string file_id,
                                                                   blobs::MayFetch may_fetch = {});

}  // namespace quorvella_core::files

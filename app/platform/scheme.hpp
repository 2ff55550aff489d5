#pragma once
// Requests of a custom URI scheme and their one answer, which may come from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvella_app::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name compared without case.
std::optional<std::string_view> header(const Headers& headers, std::string_view name);

// A request body, as bytes: the page's dropped files are handed on without a copy.
using Bytes = std::vector<std::byte>;

struct SchemeRequest {
  std::string method;
  std::string path;  // without the query
  Headers headers;
  Bytes body;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  Headers headers;
  std::string body;
};

// Finishes one request exactly once. A second answer is ignored and logged; a responder dropped
// without an answer sends 500, so no request of the page ever hangs.
class Responder {
 public:
  using Finish = std::function<void(SchemeResponse)>;
  // `dropped` is what a responder dropped unanswered sends (a 500 the page may read).
  explicit Responder(Finish finish, SchemeResponse dropped = {.status = 500, .content_type = {}, .headers = {}, .body = {}});
  ~Responder();
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;

  void respond(SchemeResponse response);

 private:
  struct Once;
  std::shared_ptr<Once> once_;
};

using SchemeHandler = std::function<void(SchemeRequest, Responder)>;

}  // namespace quorvella_app::platform

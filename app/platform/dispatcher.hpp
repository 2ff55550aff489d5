#pragma once
// What the page's commands are handed to. The shell's bridge calls it on the main thread; the
// answer may come later from any thread, and only the first one counts.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "app/platform/scheme.hpp"

namespace quorvella_app::platform {

class PageCallback {
 public:
  // Called once with the JSON text of the result, or with the failure's sentence; bytes that
  // are not UTF-8 (a file name's, say) arrive as U+FFFD.
  using Deliver = std::function<void(bool ok, std::string text)>;
  explicit PageCallback(Deliver deliver);
  ~PageCallback();  // dropped unanswered: the page gets a failure, never a hang
  PageCallback(PageCallback&&) noexcept = default;
  PageCallback& operator=(PageCallback&&) = delete;
  PageCallback(const PageCallback&) = delete;

  void value(const boost::json::value& result);
  void error(std::string sentence);

 private:
  struct Once;
  void deliver(bool ok, std::string text);
  std::shared_ptr<Once> once_;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // `args` is the call's one value; only an object has keys.
  virtual void invoke(std::string_view command, const boost::json::value& args, PageCallback answer) = 0;
  // The raw-byte commands: the body as sent, and the request's headers ("x-project", ...).
  virtual void invoke_bytes(std::string_view command, const Headers& headers, Bytes body, PageCallback answer) = 0;
};

}  // namespace quorvella_app::platform

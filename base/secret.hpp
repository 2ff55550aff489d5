#pragma once
// A secret text (a key) whose bytes are wiped from memory when its holder goes. Copies are
// separate holders, each wiping its own bytes. It has no formatter: nothing prints it by accident.

#include <string>
#include <string_view>

namespace quorvella_base {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret& o) : text_(o.text_) {}
  Secret(Secret&& o) noexcept : text_(o.text_) { o.wipe(); }
  Secret& operator=(Secret o) noexcept {
    wipe();
    text_.swap(o.text_);
    return *this;
  }
  ~Secret() { wipe(); }

  std::string_view reveal() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace quorvella_base

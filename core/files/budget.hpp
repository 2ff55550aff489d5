#pragma once
// The most text one document gives. It is far above any real script, and it bounds what a small
// hostile file can make (a sheet of repeated rows, one shared string that every cell names): the
// readers and writers take from it while they copy text, so the text is cut as it is made,
// never after.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvella_core::files {

inline constexpr std::size_t text_budget = std::size_t{8} << 20;  // 8 MiB

// The line that ends a text cut at the budget.
inline constexpr std::string_view cut_line = "[The text stops here: the document holds more than 8 MB of text.]";

class TextBudget {
 public:
  explicit TextBudget(std::size_t bytes = text_budget) : left_(bytes) {}

  // Takes `n` bytes; with fewer left, takes nothing and the budget is spent from then on.
  bool take(std::size_t n) {
    if (!room(n)) return false;
    left_ -= n;
    return true;
  }
  // Whether `n` bytes more would fit; when not, the budget is spent from then on.
  bool room(std::size_t n) {
    if (!spent_ && n <= left_) return true;
    spent_ = true;
    left_ = 0;
    return false;
  }
  // Some text was left out.
  bool spent() const { return spent_; }

 private:
  std::size_t left_;
  bool spent_ = false;
};

// `text` in NFKC, within the budget: cut on a character boundary, and ended by `cut_line`,
// when it is longer than the budget before or after normalising, or when `cut` already.
std::string bounded_nfkc(std::string_view text, bool cut = false);

}  // namespace quorvella_core::files

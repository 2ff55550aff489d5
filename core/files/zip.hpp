#pragma once
// Members of a ZIP archive held in memory, read with a cap on what they inflate to; the
// sizes an archive declares are never trusted.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvella_core::files::zip {

// No member read inflates to more than this.
inline constexpr std::size_t member_limit = 64 * 1024 * 1024;

class Archive {
 public:
  // None when the bytes are not a ZIP archive. The bytes must outlive the archive.
  static std::optional<Archive> open(std::string_view bytes);
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  bool has(const std::string& name) const;

  struct Member {
    std::string bytes;
    bool cut = false;  // it went on past the limit
  };
  // The member named exactly so, at most `limit` bytes of it; none when it is missing or
  // cannot be inflated.
  std::optional<Member> read(const std::string& name, std::size_t limit = member_limit) const;

  // Inflates the member piece by piece into `into`, asking `more` after each piece whether to
  // go on; stops at `limit` bytes. False when it is missing or cannot be inflated.
  bool stream(const std::string& name, std::string& into, const std::function<bool()>& more,
              std::size_t limit = member_limit) const;

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace quorvella_core::files::zip

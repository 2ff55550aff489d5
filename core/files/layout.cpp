#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode.hpp"
#include "core/files/pdf.hpp"

namespace quorvella_core::files {

namespace {

namespace unicode = quorvella_base::unicode;

constexpr float smallest_size = 4.0F;
constexpr float line_tolerance = 0.5F;
constexpr float indent_step = 0.6F;
constexpr int indent_cap = 60;
constexpr float char_width = 0.5F;
constexpr float word_gap = 0.25F;

// A stable merge sort that asks only `less`, so a NaN (which compares as equal to everything)
// can make the order odd but never unsafe, as it could in std::stable_sort.
// `tmp` is scratch space, kept by the caller so that a page's lines share one.
template <class Less>
void merge_sort(std::vector<const Span*>& v, std::vector<const Span*>& tmp, Less less) {
  tmp.resize(v.size());
  for (std::size_t width = 1; width < v.size(); width *= 2) {
    for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, v.size());
      const std::size_t hi = std::min(lo + 2 * width, v.size());
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) tmp[out++] = less(*v[b], *v[a]) ? v[b++] : v[a++];
      while (a < mid) tmp[out++] = v[a++];
      while (b < hi) tmp[out++] = v[b++];
    }
    v.swap(tmp);
  }
}

float floored(float size) { return std::max(size, smallest_size); }

float estimated_end(const Span& s) {
  return s.x + char_width * s.size * static_cast<float>(unicode::scalar_count(s.text));
}

int indentation(float distance, float size) {
  const float q = distance / (indent_step * floored(size));
  if (std::isnan(q)) return 0;
  return static_cast<int>(std::clamp(std::round(q), 0.0F, static_cast<float>(indent_cap)));
}

}  // namespace

std::string layout_lines(std::vector<Span> spans) {
  std::vector<const Span*> kept;
  kept.reserve(spans.size());
  float left = std::numeric_limits<float>::infinity();
  for (const Span& s : spans) {
    if (unicode::trim(s.text).empty()) continue;
    kept.push_back(&s);
    if (!std::isnan(s.x) && s.x < left) left = s.x;
  }
  std::vector<const Span*> tmp;
  merge_sort(kept, tmp, [](const Span& a, const Span& b) { return a.y < b.y; });

  // Each line is a run of the spans in y order: where it ends in `kept`.
  std::vector<std::size_t> ends;
  for (std::size_t i = 1; i <= kept.size(); ++i) {
    const std::size_t opened = ends.empty() ? 0 : ends.back();
    if (i < kept.size()) {
      const float d = std::fabs(kept[opened]->y - kept[i]->y);
      if (d <= line_tolerance * floored(kept[i]->size)) continue;  // false for NaN
    }
    ends.push_back(i);
  }

  std::string out;
  std::vector<const Span*> line;
  std::size_t from = 0;
  for (const std::size_t to : ends) {
    line.assign(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.begin() + static_cast<std::ptrdiff_t>(to));
    from = to;
    merge_sort(line, tmp, [](const Span& a, const Span& b) { return a.x < b.x; });
    const Span& first = *line.front();
    out.append(static_cast<std::size_t>(indentation(first.x - left, first.size)), ' ');
    out += first.text;
    float end = estimated_end(first);
    for (std::size_t i = 1; i < line.size(); ++i) {
      const Span& s = *line[i];
      if (s.x - end > word_gap * s.size && !out.ends_with(' ') && !s.text.starts_with(' ')) out.push_back(' ');
      out += s.text;
      end = estimated_end(s);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace quorvella_core::files

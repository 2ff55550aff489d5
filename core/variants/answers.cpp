#include "core/variants/answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "core/blobs/thumbhash.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"
#include "gen/pictures/pictures.hpp"

namespace quorvella_core::variants {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view png_type = "image/png";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One optional leading "+", then digits only, without overflow.
template <class T>
std::optional<T> unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

bool is_rung(std::uint32_t n) { return n == 128 || n == 256 || n == 512 || n == 1024 || n == 2048; }

Reply picture(std::vector<std::byte> png) { return Reply{std::move(png), png_type, 200, false}; }

void shown(blobs::Media* engine, const Reply& reply, const fs::path& path) {
  if (engine != nullptr && reply.status == 200) engine->shown(path);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> read_exactly(int fd, std::byte* into, std::uint64_t n, std::uint64_t at, const fs::path& path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, static_cast<std::size_t>(n), static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return quorvella_base::IoError::from_errno(errno, "couldn't read " + path.string());
    }
    if (got == 0) return quorvella_base::IoError::from_errno(EIO, "couldn't read " + path.string() + ": it ended early");
    into += got;
    n -= static_cast<std::uint64_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return success();
}

}  // namespace

Reply Reply::file(const fs::path& path, bool cacheable) {
  auto bytes = store::read_file(path);
  if (!bytes) return error(404);
  return Reply{std::move(bytes).value(), variants::content_type(path), 200, cacheable};
}

std::optional<std::pair<std::string, std::string>> parse_route(std::string_view path) {
  constexpr std::string_view prefix = "/img/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view size = path.substr(slash + 1);
  if (size.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(path.substr(0, slash)), std::string(size)};
}

Reply serve(const Pool& pool, std::string_view hash, std::string_view size) {
  if (!store::is_hash(hash)) return Reply::error(404);
  if (size.empty()) return Reply::error(400);
  std::optional<std::uint32_t> asked_size;
  if (size != "o") {
    asked_size = unsigned_decimal<std::uint32_t>(size);
    if (!asked_size || !is_rung(*asked_size)) return Reply::error(400);
  }
  auto where = place(pool, hash);
  if (!where) return Reply::error(404);
  const Inner& inner = pool.inner();
  blobs::Media* engine = inner.media();
  const fs::path& dir = where->dir;

  if (asked_size) {
    // A picture has no size above its own largest rung: asking for more gives that one.
    const std::uint32_t w = std::min(quorvella_gen::pictures::ladder(where->longest).back(), *asked_size);
    if (auto file = find(dir, hash, w)) {
      Reply reply = Reply::file(*file, true);
      shown(engine, reply, *file);
      return reply;
    }
    std::optional<fs::path> fallback;
    for (std::uint32_t rung = w / 2; rung >= 128 && !fallback; rung /= 2) fallback = find(dir, hash, rung);
    if (!fallback) {
      fs::path thumb = dir / "thumbs" / (std::string(hash) + ".webp");
      if (is_file(thumb)) fallback = std::move(thumb);
    }
    if (engine != nullptr && !is_file(where->path))
      return bring_back(inner, engine, where->project_id, hash, blobs::Size{std::string(hash), std::to_string(w)},
                        fallback);
    enqueue(pool, hash, variants::asked);
    return Reply::file(fallback ? *fallback : where->path, false);
  }

  if (engine == nullptr || is_file(where->path)) {
    Reply reply = Reply::file(where->path, true);
    shown(engine, reply, where->path);
    return reply;
  }
  std::optional<fs::path> fallback;
  for (std::uint32_t rung = 2048; rung >= 128 && !fallback; rung /= 2) fallback = find(dir, hash, rung);
  return bring_back(inner, engine, where->project_id, hash, blobs::Original{std::string(hash)}, fallback);
}

Reply bring_back(const Inner& inner, blobs::Media* engine, std::string_view project, std::string_view hash,
                 const blobs::Want& want, const std::optional<fs::path>& fallback) {
  if (engine == nullptr) return Reply::error(404);
  if (fallback) {
    engine->fetching(project, want);
    return Reply::file(*fallback, false);
  }
  auto placeholder = [&]() -> std::optional<std::vector<std::byte>> {
    auto stored = blobs::stored_thumbhash(inner.db, hash);
    if (!stored) return std::nullopt;
    return blobs::thumbhash_png(*stored);
  };
  if (auto png = placeholder()) {
    engine->fetching(project, want);
    return picture(std::move(*png));
  }
  using namespace std::chrono_literals;
  if (auto brought = engine->get(project, want, std::chrono::duration_cast<std::chrono::milliseconds>(2s + 500ms))) {
    auto bytes = store::read_file(*brought);
    if (!bytes) return Reply::error(404);
    engine->shown(*brought);
    return Reply{std::move(bytes).value(), content_type(*brought), 200, true};
  }
  if (std::holds_alternative<blobs::Size>(want) && !engine->halted())
    engine->fetching(project, blobs::Original{std::string(hash)});
  if (auto png = placeholder()) return picture(std::move(*png));
  if (auto solid = engine->stand_in_of(project, hash)) return picture(std::move(*solid));
  return Reply::error(404);
}

Reply serve_path(const Pool& pool, const fs::path& path) {
  if (auto bytes = store::read_file(path)) return Reply{std::move(bytes).value(), content_type(path), 200, true};
  const std::string name = path.filename().string();
  if (path.parent_path().filename() == "thumbs" && name.size() == 69 && name.ends_with(".webp")) {
    const std::string_view hash = std::string_view(name).substr(0, 64);
    // A missing thumbnail is answered by the best size up to 512.
    if (store::is_hash(hash) && place(pool, hash)) return serve(pool, hash, "512");
  }
  blobs::Media* engine = pool.inner().media();
  if (engine == nullptr) return Reply::error(404);
  if (auto served = engine->serve_picture(path)) {
    if (served->file) return Reply{std::move(served->bytes), content_type(path), 200, true};
    return picture(std::move(served->bytes));
  }
  if (auto solid = engine->stand_in(path)) return picture(std::move(*solid));
  return Reply::error(404);
}

Result<Ranged> read_range(const fs::path& path, std::optional<std::string_view> range) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return quorvella_base::IoError::from_errno(errno, "couldn't open " + path.string());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return quorvella_base::IoError::from_errno(errno, "couldn't read the length of " + path.string());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t last = length == 0 ? 0 : length - 1;

  Ranged out;
  out.total = length;
  std::string_view value = range ? trim(*range) : std::string_view{};
  constexpr std::string_view unit = "bytes=";
  if (range && value.starts_with(unit) && value.substr(unit.size()).find(',') == std::string_view::npos) {
    const std::string_view rest = value.substr(unit.size());
    const auto dash = rest.find('-');
    const std::string_view first = trim(rest.substr(0, dash));
    const std::string_view second = dash == std::string_view::npos ? std::string_view{} : trim(rest.substr(dash + 1));
    const auto from = unsigned_decimal<std::uint64_t>(first);
    const auto to = unsigned_decimal<std::uint64_t>(second);
    std::uint64_t start = 0, end = 0;
    bool satisfiable = true;
    if (!from) {  // the suffix form: the last n bytes
      if (!to) {
        satisfiable = false;
      } else {
        start = *to >= length ? 0 : length - *to;
        end = last;
      }
    } else {
      start = *from;
      end = to ? std::min(*to, last) : last;
    }
    if (satisfiable && length > 0 && start < length && end >= start) {
      end = std::min(end, start + (range_piece - 1));
      out.body.resize(static_cast<std::size_t>(end - start + 1));
      BOOST_OUTCOME_TRY(read_exactly(file.fd, out.body.data(), out.body.size(), start, path));
      out.status = 206;
      out.content_range = fmt::format("bytes {}-{}/{}", start, end, length);
      return out;
    }
    out.status = 416;
    out.content_range = fmt::format("bytes */{}", length);
    return out;
  }
  out.body.resize(static_cast<std::size_t>(length));
  BOOST_OUTCOME_TRY(read_exactly(file.fd, out.body.data(), length, 0, path));
  out.status = 200;
  return out;
}

std::string_view content_type(const fs::path& path) {
  const std::string ext = path.extension().string();
  std::string lower;
  for (char c : ext) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == ".png") return "image/png";
  if (lower == ".jpg" || lower == ".jpeg") return "image/jpeg";
  if (lower == ".webp") return "image/webp";
  if (lower == ".mp4" || lower == ".m4v") return "video/mp4";
  if (lower == ".mov") return "video/quicktime";
  return "application/octet-stream";
}

bool is_video(const fs::path& path) { return content_type(path).starts_with("video/"); }

}  // namespace quorvella_core::variants

// The media scheme's handler and its six reading threads.
// 1. The 99th percentile of a made 512 size answered through the handler, six clients asking at
//    once, against cat's work on the same file (open, read, write to /dev/null) on six threads;
//    a launch of `cat` itself is printed beside it.
// 2. A cached 1 GiB video read in 4 MiB ranges through the handler, against Debian's nginx-light
//    on 127.0.0.1 (sendfile on) serving the same ranges to a loopback client in this program, and
//    against a plain pread loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/startup/media_scheme.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/store/hash.hpp"
#include "core/variants/answers.hpp"
#include "core/variants/pool.hpp"
#include "gen/pictures/vips.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace platform = quorvella_app::platform;
namespace variants = quorvella_core::variants;

namespace {

// Shared by the handler's ranges, nginx's ranges and the pread loop, so the three sides ask for
// equal pieces.
constexpr std::uint64_t piece = variants::range_piece;

// Only the first of the three averages, the one over the last minute, is shown; "?" stands in when
// the system gives none.
std::string load() {
  double avg[3] = {0, 0, 0};
  if (::getloadavg(avg, 3) < 1) return "?";
  return fmt::format("{:.2f}", avg[0]);
}

// One request through the handler, waiting for its answer on the calling thread.
platform::SchemeResponse ask(const platform::SchemeHandler& handler, std::string path, platform::Headers headers = {}) {
  // Shared because the answer may come from another thread and because a promise can't be copied
  // along with the lambda. The handler has to answer exactly once: a second set_value throws, and
  // without one the get below never returns, since this pointer keeps the promise alive.
  auto promise = std::make_shared<std::promise<platform::SchemeResponse>>();
  auto answer = promise->get_future();
  handler(platform::SchemeRequest{"GET", std::move(path), std::move(headers), {}},
          platform::Responder([promise](platform::SchemeResponse r) { promise->set_value(std::move(r)); }));
  return answer.get();
}

void cat_into_null(const fs::path& file) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) std::exit(1);
  // One buffer per thread, kept between calls, so only a thread's first round pays for the
  // allocation.
  static thread_local std::vector<char> buf(128 * 1024);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) std::exit(1);
  }
  ::close(in);
  ::close(out);
}

// ---- nginx on loopback ----

std::uint16_t free_port() {
  // The zeroed address leaves the port at 0, which tells the kernel to pick a free one;
  // getsockname then reads back which it was. The socket is closed so that nginx can bind the port
  // itself.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::exit(1);
  ::close(s);
  return ntohs(a.sin_port);
}

// Answers -1 on a refused connection instead of ending the program, because the wait for nginx's
// start tries repeatedly. The caller owns the descriptor and closes it.
int connect_to(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  // Without this, small requests could be held back to be joined with later data, and that delay
  // would count as nginx's time.
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

// Owns one nginx child process: the constructor returns only once the port accepts a connection,
// and the destructor ends the child.
class Nginx {
 public:
  Nginx(const fs::path& root, const fs::path& work) : port_(free_port()) {
    // nginx doesn't create the folder of its error log, so it has to be there before the launch.
    fs::create_directories(work / "logs");
    const fs::path conf = work / "nginx.conf";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    // With daemon and master_process off, nginx stays in the forked process itself, so pid_ is the
    // server and one signal ends it. The temp paths point into `work` to keep clear of the
    // system's folders. Doubled braces come out as single ones; {0} is the work folder, {1} the
    // port and {2} the root.
    fmt::print(f,
               "daemon off; master_process off; worker_processes 1; pid {0}/nginx.pid; error_log {0}/logs/error.log;\n"
               "events {{ worker_connections 64; }}\n"
               "http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
               "  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;\n"
               "  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
               "  types {{ video/mp4 mp4; }}\n"
               "  server {{ listen 127.0.0.1:{1}; root {2}; location / {{ }} }} }}\n",
               work.string(), port_, root.string());
    std::fclose(f);
    // The child does nothing but exec. If that fails it leaves through _exit, which skips the exit
    // handlers and buffered output inherited from the parent.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", work.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 200 tries 10 ms apart, so about two seconds. A launch that failed also ends up here,
    // as a port that never answers.
    for (int i = 0; i < 200; ++i) {
      if (const int s = connect_to(port_); s >= 0) {
        ::close(s);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "nginx didn't start (see %s/logs/error.log)\n", work.c_str());
    std::exit(1);
  }
  // The wait after the signal reaps the child and makes sure that nginx is gone before the program
  // moves on.
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// One kept-alive connection reading ranges into a buffer, as a player would.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_to(port)) {
    if (fd_ < 0) std::exit(1);
  }
  ~Client() { ::close(fd_); }

  // The body's length of a 206 answer.
  std::size_t range(const std::string& path, std::uint64_t from, std::uint64_t to, std::vector<char>& body) {
    // `to` is inclusive, as the header wants it. HTTP/1.1 keeps the connection open by default, so
    // the same socket serves the next range.
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nRange: bytes={}-{}\r\n\r\n", path, from, to);
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::exit(1);
    std::string head;
    char c;
    std::size_t length = 0;
    // Headers byte by byte are few; the body goes in large reads.
    while (!head.ends_with("\r\n\r\n")) {
      // A larger read could take the first bytes of the body along with the headers, and the body
      // loop below counts on finding them still in the socket.
      if (::read(fd_, &c, 1) != 1) std::exit(1);
      head += c;
    }
    if (!head.starts_with("HTTP/1.1 206")) std::exit(1);
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) std::exit(1);
    // 16 is the length of "Content-Length: "; stoull stops at the carriage return after the
    // digits.
    length = std::stoull(head.substr(at + 16));
    body.resize(length);
    // A read may bring less than asked. Exactly `length` bytes are taken, since leftovers would be
    // read as the head of the next answer.
    for (std::size_t got = 0; got < length;) {
      const ssize_t n = ::read(fd_, body.data() + got, length - got);
      if (n <= 0) std::exit(1);
      got += static_cast<std::size_t>(n);
    }
    return length;
  }

 private:
  int fd_;
};

// Both ends are inclusive: with a 4 MiB piece, from 0 this gives bytes=0-4194303.
std::string bytes_header(std::uint64_t from) { return fmt::format("bytes={}-{}", from, from + piece - 1); }

}  // namespace

int main() {
  if (quorvella_gen::pictures::vips::start().has_error()) return 1;
  const qb::Scratch scratch("media-scheme");
  std::printf("goals: p99 of a made 512 size below 2 ms; video ranges near nginx and pread\n");

  // A film with one 2400 x 1600 picture and its sizes made.
  const fs::path film = scratch.path() / "film";
  fs::create_directories(film / "images");
  vips::VImage shot = vips::VImage::perlin(2400, 1600, vips::VImage::option()->set("cell_size", 64));
  // Perlin noise lies between -1 and 1, so (x + 1) * 120 spans 0 to 240 and fits a byte. The two
  // constant bands make three in all, which the copy below marks as sRGB so that they are saved as
  // colour.
  shot = ((shot + 1) * 120).cast(VIPS_FORMAT_UCHAR).bandjoin(std::vector<double>{90, 160});
  const fs::path source = scratch.path() / "source.jpg";
  shot.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(source.c_str(), vips::VImage::option()->set("Q", 90));
  std::string bytes;
  {
    std::FILE* f = std::fopen(source.c_str(), "rb");
    // `c` is an int so that a 0xFF byte in the JPEG isn't taken for EOF. The encoded file is read
    // back because its name is the hash of these bytes, not of the pixels.
    for (int c; (c = std::fgetc(f)) != EOF;) bytes += static_cast<char>(c);
    std::fclose(f);
  }
  const std::string hash = quorvella_core::store::hash(bytes);
  fs::copy_file(source, film / "images" / (hash + ".jpg"));
  auto db = qb::seeded_db(
      scratch.path() / "quorvella.db",
      fmt::format("BEGIN; INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_a', 'A', "
                  "'a', '{0}', '{0}/context.md', 'x'); INSERT INTO runs (id, project_id, model_id, prompt, "
                  "settings_json, status, origin, created_at, updated_at) VALUES ('run_a', 'prj_a', 'm', 'p', '{{}}', "
                  "'done', 'user', 'x', 'x'); INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, "
                  "created_at) VALUES ('img0', 'run_a', 'prj_a', 0, 2400, 1600, '{1}', 'jpg', 'x'); COMMIT;",
                  film.string(), hash));
  // Made before any timing, so the rounds measure the answering of a ready file and not the
  // scaling.
  if (!variants::ensure(film / "images" / (hash + ".jpg"), film, hash, 2400, true)) return 1;

  platform::State state;
  state.manage(std::make_shared<quorvella_app::MediaCore>(
      quorvella_app::MediaCore{db, scratch.path(), variants::start(db, 0), nullptr}));
  // The handler reaches `state` by reference through this lambda, so `state` is declared first and
  // outlives it.
  const auto handler = quorvella_app::media_handler([&] { return &state; });

  // 1. A made 512 size.
  {
    const std::string path = fmt::format("/img/{}/512", hash);
    const fs::path size = film / "variants" / hash / "512.jpg";
    // Status and cache header are checked once here; the timed rounds look at the status only.
    auto first = ask(handler, path);
    if (first.status != 200 ||
        platform::header(first.headers, "Cache-Control") != "public, max-age=31536000, immutable")
      return 1;
    const int rounds = 5000;
    const double ours = qb::p99_on(6, rounds, [&] {
      if (ask(handler, path).status != 200) std::exit(1);
    });
    const double ref = qb::p99_on(6, rounds, [&] { cat_into_null(size); });
    qb::figure(fmt::format("p99 of a made 512 size ({} KiB) through the handler, 6 clients on the 6 threads (load {})",
                           fs::file_size(size) / 1024, load()),
               "cat's open, read and write to /dev/null on 6 threads", {ours, qb::peak_kib()}, {ref, qb::peak_kib()});
    // Calls the pool's answer directly on the measuring threads, so the gap to `ours` shows what
    // handing the request over and waiting for the answer costs.
    const double direct = qb::p99_on(6, rounds, [&] {
      if (variants::serve(state.get<quorvella_app::MediaCore>()->pool, hash, "512").status != 200) std::exit(1);
    });
    std::printf("beside it, p99 of the pool's own answer called on 6 threads, without the hand-over: %.2f ms\n",
                direct);
    const qb::Side cat = qb::launched(50, fmt::format("cat '{}' > /dev/null", size.string()));
    std::printf("beside it, a launch of cat of the same file: median %.2f ms\n", cat.ms);
  }

  // 2. A cached 1 GiB video in 4 MiB ranges.
  {
    const fs::path big = film / "videos" / "big.mp4";
    fs::create_directories(big.parent_path());
    // Reading the file once through cat brings it into the page cache, so the sides compare
    // serving from memory rather than disk speed.
    qb::shell(
        fmt::format("head -c 1073741824 /dev/urandom > '{}' && cat '{}' > /dev/null", big.string(), big.string()));
    const std::uint64_t total = fs::file_size(big);
    // The handler's core and nginx are both given scratch.path() as their folder, so one path
    // names the file for both.
    const std::string path = "/film/videos/big.mp4";

    auto through_handler = [&] {
      for (std::uint64_t at = 0; at < total;) {
        auto r = ask(handler, path, {{"range", bytes_header(at)}});
        if (r.status != 206 || r.body.empty()) std::exit(1);
        // Moves on by what came back, not by the piece asked for, so a shorter answer skips
        // nothing. An empty body has to end the program above, or the loop would never advance.
        at += r.body.size();
      }
    };
    Nginx nginx(scratch.path(), scratch.path() / "nginx");
    auto through_nginx = [&] {
      // One connection per pass: its setup is timed once, then it is reused for 1 GiB / 4 MiB =
      // 256 ranges.
      Client client(nginx.port());
      std::vector<char> body;
      for (std::uint64_t at = 0; at < total;) at += client.range(path, at, at + piece - 1, body);
    };
    auto pread_loop = [&] {
      const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> body(piece);
      for (std::uint64_t at = 0; at < total;) {
        const ssize_t n = ::pread(fd, body.data(), piece, static_cast<off_t>(at));
        if (n <= 0) std::exit(1);
        at += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    };
    // An untimed pass of each server side first, so that first-use costs stay out of the medians.
    through_handler();
    through_nginx();
    const double ours = qb::median_ms(5, through_handler);
    const double web = qb::median_ms(5, through_nginx);
    const double plain = qb::median_ms(5, pread_loop);
    // nginx runs in a process of its own, which this program's peak doesn't cover, so its memory
    // is given as 0.
    qb::figure(fmt::format("a cached 1 GiB video in 4 MiB ranges through the handler (load {})", load()),
               "nginx-light on 127.0.0.1, sendfile on, a loopback client", {ours, qb::peak_kib()}, {web, 0});
    qb::figure(fmt::format("the same (load {})", load()), "a plain pread loop", {ours, qb::peak_kib()},
               {plain, qb::peak_kib()});
  }
  return 0;
}

// The picture-size pool and the media answers.
// 1. The ladder and ThumbHash of 200 distinct 4000 × 3000 JPEGs made by the pool with one worker
//    per processor, against the same sizes made in this program by as many threads, each running
//    one libvips pipeline per picture (one decode with shrink-on-load to 2048, every smaller size
//    from the one above, the same JPEG quality, written by the same atomic write); also the pool
//    with its own worker count. The two sides run in turns, the reference first and last.
// 2. The 99th percentile of `serve` of a made 512 size on 6 threads, against reading that file
//    on 6 threads; the two in turns.
// 3. `read_range` walking a cached 1 GiB file in 4 MiB answers as a player asks ("bytes=N-"),
//    against `dd bs=4M`; both timed as whole small processes (the walk is variants_walk),
//    launched in turns.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <vips/vips8>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/open/open.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"
#include "core/variants/answers.hpp"
#include "core/variants/pool.hpp"
#include "gen/pictures/pictures.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/support/paths.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace variants = quorvella_core::variants;
namespace store = quorvella_core::store;

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}


// 200 photograph-like pictures: one field of noise, each shifted and tinted its own way.
std::vector<std::string> photos(int count, const fs::path& dir) {
  auto noise = [](int cell, int seed) {
    return vips::VImage::perlin(4400, 3400, vips::VImage::option()->set("cell_size", cell)->set("seed", seed));
  };
  auto channel = [&](int a, int b, int seed) {
    return ((noise(a, seed) + noise(b, seed + 1) * 0.5 + 1) * 90).cast(VIPS_FORMAT_UCHAR);
  };
  const vips::VImage field = channel(256, 31, 1).bandjoin(channel(200, 17, 3)).bandjoin(channel(300, 9, 5)).copy_memory();
  std::vector<std::string> out(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::vector<std::thread> makers;
  for (unsigned t = 0; t < std::thread::hardware_concurrency(); ++t) {
    makers.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        vips::VImage shot = field.crop(i % 20 * 20, i / 20 * 40, 4000, 3000) * std::vector<double>{1.0, 1.0 - i * 0.001, 1.0} +
                            std::vector<double>{static_cast<double>(i % 7), 0.0, static_cast<double>(i % 5)};
        const fs::path p = dir / fmt::format("src{}.jpg", i);
        shot.cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave(p.c_str(), vips::VImage::option()->set("Q", 90));
        out[static_cast<std::size_t>(i)] = p;
      }
    });
  }
  for (auto& m : makers) m.join();
  return out;
}

// The reference: libvips' thumbnailer to 2048, kept in memory, then each smaller size from the
// one above; the files written as the pool writes them.
void reference(const std::vector<std::string>& sources, const fs::path& out, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < sources.size();) {
        const std::string bytes = read(sources[i]);
        const fs::path folder = out / store::hash(bytes);
        VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
        vips::VImage above = vips::VImage::thumbnail_buffer(blob, 2048).copy_memory();
        vips_area_unref(VIPS_AREA(blob));
        for (int size : {2048, 1024, 512, 256, 128}) {
          if (size != 2048) above = above.thumbnail_image(size).copy_memory();
          VipsBlob* jpeg = above.jpegsave_buffer(vips::VImage::option()->set("Q", 88));
          auto made = quorvella_gen::pictures::vips::take(jpeg);
          if (!store::write_atomic(folder / fmt::format("{}.jpg", size), made)) std::exit(1);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
}

std::string seed_sql(const fs::path& film, const std::vector<std::string>& hashes) {
  std::string sql = fmt::format(
      "BEGIN; INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_a', 'A', 'a', '{0}', "
      "'{0}/context.md', 'x'); INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, "
      "created_at, updated_at) VALUES ('run_a', 'prj_a', 'm', 'p', '{{}}', 'done', 'user', 'x', 'x');",
      film.string());
  for (std::size_t i = 0; i < hashes.size(); ++i)
    sql += fmt::format(
        "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at) VALUES ('img{}', 'run_a', "
        "'prj_a', {}, 4000, 3000, '{}', 'jpg', 'x');",
        i, i, hashes[i]);
  return sql + "COMMIT;";
}

// The pool with `workers` threads making every picture of a fresh film; answers the time.
double pool_run(const fs::path& root, const std::vector<std::string>& sources, unsigned workers, const std::string& tag) {
  const fs::path film = root / ("film-" + tag);
  std::vector<std::string> hashes;
  for (const auto& s : sources) {
    const std::string bytes = read(s);
    hashes.push_back(store::hash(bytes));
    fs::create_directories(film / "images");
    fs::copy_file(s, film / "images" / (hashes.back() + ".jpg"));
  }
  auto db = qb::seeded_db(root / ("pool-" + tag + ".db"), seed_sql(film, hashes));
  auto made = [&] {
    auto reader = db.read();
    return reader->query_value<std::int64_t>("SELECT count(*) FROM images WHERE thumbhash IS NOT NULL").value();
  };
  const auto started = clock_type::now();
  auto pool = variants::start(db, workers);
  if (variants::queue_new(pool).value() != sources.size()) std::exit(1);
  while (made() < static_cast<std::int64_t>(sources.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ms_since(started);
}

// The 99th percentiles of two calls, each timed on `threads` threads for `rounds` calls a thread,
// run in ten turns each, one after the other, so a change of the machine's load falls on both alike.
std::pair<double, double> p99_in_turns(int threads, int rounds, const std::function<void()>& ours,
                                       const std::function<void()>& ref) {
  constexpr int turns = 10;
  std::vector<double> all[2];
  for (int turn = 0; turn < turns; ++turn) {
    for (int side = 0; side < 2; ++side) {
      const auto& work = side == 0 ? ours : ref;
      std::vector<std::vector<double>> times(static_cast<std::size_t>(threads));
      std::vector<std::thread> running;
      for (auto& mine : times) {
        running.emplace_back([&] {
          for (int i = 0; i < rounds / turns; ++i) {
            const auto t = clock_type::now();
            work();
            mine.push_back(ms_since(t));
          }
        });
      }
      for (auto& t : running) t.join();
      for (const auto& mine : times) all[side].insert(all[side].end(), mine.begin(), mine.end());
    }
  }
  return {qb::p99(std::move(all[0])), qb::p99(std::move(all[1]))};
}

}  // namespace

int main(int argc, char** argv) {
  if (quorvella_gen::pictures::vips::start().has_error()) return 1;
  vips_cache_set_max(0);
  const qb::Scratch scratch("variants");
  const unsigned n = std::thread::hardware_concurrency();
  std::printf("goals: ladder at most 0.9 of the reference; serve p99 below 2 ms and at most 1.5 of reading; "
              "ranges at most 1.3 of dd\n");
  auto load = [] {
    double avg[3] = {0, 0, 0};
    if (::getloadavg(avg, 3) < 1) return std::string("?");
    return fmt::format("{:.2f}", avg[0]);
  };

  const int count = argc >= 2 ? std::atoi(argv[1]) : 200;
  const fs::path sources_dir = scratch.path() / "sources";
  fs::create_directories(sources_dir);
  const auto sources = photos(count, sources_dir);
  for (const auto& s : sources) (void)read(s);  // in the page cache for both sides

  // In turns, the reference first and last, so a steady change of the machine's load falls on
  // both alike; each side's figure is the mean of its two runs.
  auto reference_ms = [&] {
    const auto started = clock_type::now();
    reference(sources, scratch.path() / "reference", n);
    const double ms = ms_since(started);
    fs::remove_all(scratch.path() / "reference");
    return ms;
  };
  double ref_ms = reference_ms();
  // The first pool run in a folder of its own, so its film and database go whole.
  double ours_ms = pool_run(scratch.path() / "first", sources, n, "all");
  fs::remove_all(scratch.path() / "first");
  ours_ms = (ours_ms + pool_run(scratch.path(), sources, n, "all")) / 2;
  ref_ms = (ref_ms + reference_ms()) / 2;
  qb::figure(fmt::format("ladder and ThumbHash of {} 4000x3000 JPEGs, {} workers (load {})", count, n, load()),
             fmt::format("{} threads of one libvips pipeline each", n), {ours_ms, qb::peak_kib()}, {ref_ms, qb::peak_kib()});
  const double own_ms = pool_run(scratch.path(), sources, variants::workers(), "own");
  std::printf("the same with workers() = %u: %.0f ms (load %s)\n", variants::workers(), own_ms, load().c_str());

  // 2. serve of a made 512 size.
  {
    const fs::path film = scratch.path() / "film-all";
    const std::string hash = store::hash(read(sources[0]));
    auto db = quorvella_core::open::open_account(scratch.path() / "pool-all.db").value();
    auto pool = variants::start(db, 0);
    const fs::path size = film / "variants" / hash / "512.jpg";
    if (!variants::serve(pool, hash, "512").cacheable) return 1;
    const int rounds = 5000;
    const auto [ours, ref] = p99_in_turns(
        6, rounds,
        [&] {
          if (variants::serve(pool, hash, "512").status != 200) std::exit(1);
        },
        [&] {
          int fd = ::open(size.c_str(), O_RDONLY | O_CLOEXEC);
          std::vector<std::byte> out(static_cast<std::size_t>(fs::file_size(size)));
          if (fd < 0 || ::read(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(1);
          ::close(fd);
        });
    qb::figure(fmt::format("p99 of serve of a 512 size on 6 threads (load {})", load()), "reading the file on 6 threads",
               {ours, 0}, {ref, 0});
  }

  // 3. read_range over a cached 1 GiB file.
  {
    for (const auto& d : fs::directory_iterator(scratch.path()))
      if (d.path().filename() != "sources") fs::remove_all(d.path());
    const fs::path big = scratch.path() / "big.bin";
    qb::shell(fmt::format("head -c 1073741824 /dev/urandom > '{}' && cat '{}' > /dev/null", big.string(), big.string()));
    const auto [mine, dd] = qb::in_turns(7, fmt::format("'{}' '{}'", quorvella_test::paths::variants_walk, big.string()),
                                     fmt::format("dd if='{}' bs=4M of=/dev/null status=none", big.string()));
    qb::figure(fmt::format("read_range over a cached 1 GiB file in 4 MiB answers (load {})", load()),
               "dd bs=4M", mine, dd);
  }
  return 0;
}

/*
 * Plays a media engine whose downloads are scripted: a request for a known path starts a thread
 * that sleeps, writes the scripted bytes and finishes a shared Fetching. get and serve_missing
 * both end up in fetching, so one request can leave several entries in the call record. A single
 * non-recursive mutex guards scripts, record, hook and started downloads; call() takes it itself,
 * so each method records first and locks afterwards.
 */
#include "tests/fakes/fake_media.hpp"

#include "core/blobs/engines.hpp"
#include "core/variants/answers.hpp"
#include "tests/support/command.hpp"

namespace quorvella_test {

namespace fs = std::filesystem;
namespace blobs = quorvella_core::blobs;

std::shared_ptr<FakeMedia> FakeMedia::make(const quorvella_core::db::Db* db) {
  std::shared_ptr<FakeMedia> engine(new FakeMedia());
  blobs::add_engine(engine, db);
  return engine;
}

FakeMedia::~FakeMedia() {
  // Waits out the delay of every download still running. The threads work on their own copies and
  // never touch this object.
  for (auto& t : downloads_) t.join();
}

void FakeMedia::knows(const fs::path& path, Script script) {
  std::lock_guard lock(mutex_);
  scripts_.insert_or_assign(path, std::move(script));
}

void FakeMedia::on_get(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_get_ = std::move(hook);
}

std::vector<std::string> FakeMedia::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeMedia::call(std::string what) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(what));
}

// The caller must hold mutex_, as the pointer returned leads into scripts_. If two paths share a
// project and want, the first in path order wins.
const std::pair<const fs::path, FakeMedia::Script>* FakeMedia::find(std::string_view project,
                                                                    const blobs::Want& want) const {
  for (const auto& entry : scripts_) {
    if (entry.second.project == project && entry.second.want == want) return &entry;
  }
  return nullptr;
}

std::optional<std::pair<std::string, blobs::Want>> FakeMedia::want_of(const fs::path& path) {
  call("want_of " + path.string());
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(path);
  if (it == scripts_.end()) return std::nullopt;
  return std::pair{it->second.project, it->second.want};
}

std::shared_ptr<blobs::Fetching> FakeMedia::fetching(std::string_view project, const blobs::Want& want) {
  call("fetching " + std::string(project));
  std::lock_guard lock(mutex_);
  const auto* entry = find(project, want);
  if (entry == nullptr) return nullptr;
  // As the engine does: a download asked for again while it runs is joined, one that ended
  // without the file is the remembered miss, and a file brought and since removed comes again.
  if (auto started = started_.find(entry->first); started != started_.end()) {
    // Running and failed downloads both give something other than true, so both hand back the same
    // Fetching and a failed one isn't tried again.
    if (started->second->outcome() != true) return started->second;
    started_.erase(started);
  }
  // For /m/a.jpg the bytes go to /m/.a.jpg.tmp-fetch, in the same directory, so the rename puts
  // the whole file in place in one step.
  auto f = std::make_shared<blobs::Fetching>(
      entry->first, entry->first.parent_path() / ("." + entry->first.filename().string() + ".tmp-fetch"));
  downloads_.emplace_back([f, script = entry->second] {
    std::this_thread::sleep_for(script.delay);
    if (!script.fails) {
      write_file(f->tmp_path, script.bytes);
      fs::rename(f->tmp_path, f->dest);
    }
    // Comes after the rename, so whoever is told true finds the file. It is called on failure too,
    // or waiters would sit until their time-out.
    f->finish(!script.fails);
  });
  started_.insert_or_assign(entry->first, f);
  return f;
}

bool FakeMedia::here(std::string_view project, const blobs::Want& want) {
  call("here " + std::string(project));
  std::lock_guard lock(mutex_);
  const auto* entry = find(project, want);
  if (entry == nullptr) return true;
  // A path known as a.jpg also counts as here when a.png lies beside it.
  fs::path png = entry->first;
  png.replace_extension("png");
  return fs::exists(entry->first) || fs::exists(png);
}

std::optional<fs::path> FakeMedia::get(std::string_view project, const blobs::Want& want,
                                       std::chrono::milliseconds wait) {
  call("get " + std::string(project));
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied out and run without the lock, so the hook may call back into this object. If it
    // throws, no download has been started yet.
    hook = on_get_;
  }
  if (hook) hook();
  auto f = fetching(project, want);
  // With a wait of zero the download has still been started; get just doesn't stay for its end.
  if (!f || wait.count() == 0 || halted()) return std::nullopt;
  if (f->wait_until(wait) != true) return std::nullopt;
  return f->dest;
}

void FakeMedia::shown(const fs::path& path) { call("shown " + path.string()); }

std::optional<blobs::Served> FakeMedia::serve_picture(const fs::path& path) {
  call("serve_picture " + path.string());
  return std::nullopt;
}

std::optional<std::vector<std::byte>> FakeMedia::stand_in(const fs::path& path) {
  call("stand_in " + path.string());
  return std::nullopt;
}

std::optional<std::vector<std::byte>> FakeMedia::stand_in_of(std::string_view project, std::string_view hash) {
  call("stand_in_of " + std::string(project) + " " + std::string(hash));
  return std::nullopt;
}

void FakeMedia::set_open(std::string project_id) { call("set_open " + project_id); }
quorvella_core::Result<blobs::Ranged> FakeMedia::serve_missing(const fs::path& path,
                                                               std::optional<std::string_view> range) {
  call("serve_missing " + path.string());
  auto known = want_of(path);
  if (!known) return quorvella_core::Error::not_found("media " + path.string());
  auto brought = get(known->first, known->second, std::chrono::seconds(60));
  if (!brought) return quorvella_core::Error::not_found("media " + path.string());
  return quorvella_core::variants::read_range(*brought, range.value_or("bytes=0-"));
}

}  // namespace quorvella_test

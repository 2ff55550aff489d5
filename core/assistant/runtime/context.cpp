// The context of a turn: the Brief when the model lacks it, the queued notes, the screen, the
// attached documents, pictures, video frames and batch, with the message's attachment blocks
// and the PDF list. Its reads and encodes run side by side; the parts are put together in the
// order below and the first failure in that order fails the send, and stops the parts after it
// at their next step. A part downloads a file only once every part before it has ended well.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/assistant/runtime/together.hpp"
#include "core/blobs/assistant_jpeg.hpp"
#include "core/context/follow.hpp"
#include "core/files/agent.hpp"
#include "core/film/video/frames.hpp"
#include "core/film/video/grab.hpp"
#include "core/hub/events.hpp"
#include "core/repo/images.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/uploads.hpp"
#include "core/repo/videos.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/store/blocking.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::size_t shown_max = 8;  // pictures, video asks and batch pictures per turn

// One part of the context: its entry, its attachment block, and what else it adds.
struct Part {
  value entry = nullptr;
  value block = nullptr;
  std::vector<files::AgentPdf> pdfs;
  std::vector<repo::agent::PendingAgentNote> notes;
  std::optional<std::string> hash;
};

using PartTask = asio::awaitable<Result<Part>>;

// Which parts go on, and when a part may bring files from the cloud. Once one fails, the send
// fails with it or with one before it, so the parts after it read, fetch and encode nothing more:
// awaited in turn they never start, side by side they stop at their next step. What a part
// reads and encodes from this computer runs side by side; a file it must download (which
// stores it, announces it and logs a failure) waits until every part before it has ended well,
// as it would awaited in turn.
class Gate {
 public:
  // A new part, after the others; every part is added before any runs.
  std::size_t add() {
    ended_.emplace_back();
    waiting_.emplace_back();
    return ended_.size() - 1;
  }

  bool open(std::size_t part) const { return part < failed_.load(std::memory_order_acquire); }
  // Closes the gate behind `part`.
  void fail(std::size_t part) { end(part, false, false); }
  // The part has ended, well or not.
  void end(std::size_t part, bool well) { end(part, well, true); }
  // True once every part before `part` has ended well; false once one of them has failed.
  asio::awaitable<bool> turn(std::size_t part) {
    std::optional<quorvella_core::runtime::OneShotReceiver<bool>> wait;
    bool now = false;
    {
      std::lock_guard g(m_);
      if (part <= well_) {
        now = true;
      } else if (part <= failed_.load(std::memory_order_relaxed)) {
        auto [sender, receiver] = quorvella_core::runtime::oneshot<bool>();
        waiting_[part].emplace(std::move(sender));
        wait.emplace(std::move(receiver));
      }
    }
    if (!wait) co_return now;
    const auto said = co_await wait->wait();
    co_return said.value.value_or(false);
  }
  // What a stopped part answers: a failure before it in order is what the send says.
  static Error stopped() { return Error::invalid_state("stopped after an earlier part failed"); }

 private:
  void end(std::size_t part, bool well, bool ended) {
    std::vector<std::pair<quorvella_core::runtime::OneShotSender<bool>, bool>> wake;
    {
      std::lock_guard g(m_);
      if (ended) ended_[part] = well;
      if (!well && part < failed_.load(std::memory_order_relaxed)) failed_.store(part, std::memory_order_release);
      while (well_ < ended_.size() && ended_[well_] == true) ++well_;
      const std::size_t failed = failed_.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        if (!waiting_[i] || (i > well_ && i <= failed)) continue;
        wake.emplace_back(std::move(*waiting_[i]), i <= well_);
        waiting_[i].reset();
      }
    }
    for (auto& [sender, go] : wake) sender.send(go);
  }

  std::mutex m_;
  std::vector<std::optional<bool>> ended_;
  std::size_t well_ = 0;  // parts 0 … well_ - 1 have ended well
  std::atomic<std::size_t> failed_{std::numeric_limits<std::size_t>::max()};
  std::vector<std::optional<quorvella_core::runtime::OneShotSender<bool>>> waiting_;
};

// One part's place in the order and the gate it asks.
struct Place {
  Gate* gate;
  std::size_t at;
  bool open() const { return gate->open(at); }
  // Asked before the part brings a file from the cloud.
  blobs::MayFetch may_fetch() const {
    return [gate = gate, at = at] { return gate->turn(at); };
  }
};

// The part, unless one before it has failed; its end lets the parts after it fetch, or stops them.
PartTask gated(Place place, PartTask task) {
  if (!place.open()) {
    place.gate->end(place.at, false);
    co_return Gate::stopped();
  }
  Result<Part> part = co_await std::move(task);
  place.gate->end(place.at, part.has_value());
  co_return part;
}

value nullable(const std::optional<std::string>& s) { return s ? value(*s) : value(nullptr); }

// {"data", "id"} of a picture file.
asio::awaitable<Result<value>> picture_entry(quorvella_core::runtime::BlockingPool& pool, std::string id,
                                             std::string path, blobs::MayFetch may_fetch) {
  Result<std::string> data = co_await blobs::assistant_jpeg_b64_off(pool, path, std::move(may_fetch));
  if (!data) co_return data.error();
  co_return value(object{{"data", std::move(data).value()}, {"id", id}});
}

PartTask brief_part(AssistantRuntime a, const TurnAsk* ask) {
  auto job = [&]() -> Result<Part> {
    BOOST_OUTCOME_TRY(auto brief, context::for_turn(a.db(), ask->project_id, ask->known_brief_hash));
    Part p;
    if (auto* changed = std::get_if<context::turn::Changed>(&brief)) {
      p.entry = object{{"text", changed->text}, {"version", changed->version}};
      p.hash = changed->hash;
    } else if (auto* gone = std::get_if<context::turn::Unavailable>(&brief)) {
      if (ask->first_turn && gone->last) p.entry = object{{"text", gone->last->text}, {"version", gone->last->version}};
      a.hub().send(hub::events::Notice{ask->project_id, gone->notice});
      a.notice(ask->project_id, ask->chat_id, object{{"kind", "context_unavailable"}, {"text", gone->notice}});
    }
    return p;
  };
  co_return co_await store::blocking(a.pool(), job);
}

PartTask notes_part(AssistantRuntime a, const TurnAsk* ask) {
  auto job = [&]() -> Result<Part> {
    BOOST_OUTCOME_TRY(auto notes, repo::agent::pending_agent_notes(a.db(), ask->chat_id));
    Part p;
    p.notes = std::move(notes);
    return p;
  };
  co_return co_await store::blocking(a.pool(), job);
}

PartTask chat_pdfs_part(AssistantRuntime a, const TurnAsk* ask, Place place) {
  Result<std::vector<files::AgentPdf>> pdfs =
      co_await files::agent_pdfs_in_chat(a.db(), a.pool(), ask->project_id, ask->chat_id, place.may_fetch());
  if (!pdfs) co_return pdfs.error();
  Part p;
  p.pdfs = std::move(pdfs).value();
  co_return p;
}

PartTask file_part(AssistantRuntime a, const TurnAsk* ask, Place place, std::string id) {
  Result<files::MessageFacts> facts =
      co_await files::agent_message_facts(a.db(), a.pool(), ask->project_id, id, place.may_fetch());
  if (!facts) co_return facts.error();
  const files::ProjectFile& f = facts.value().file;
  Part p;
  p.entry = std::move(facts.value().facts);
  p.block = object{{"file_kind", f.kind},
                   {"id", f.id},
                   {"kind", "file"},
                   {"name", f.name},
                   {"pages", f.pages ? value(*f.pages) : value(nullptr)}};
  if (facts.value().pdf) p.pdfs.push_back(std::move(*facts.value().pdf));
  co_return p;
}

// An upload's or a film picture's entry and block.
PartTask picture_part(AssistantRuntime a, const TurnAsk* ask, Place place, std::string id, std::string kind, bool focus) {
  auto find = [&]() -> Result<std::string> {
    if (kind == "upload") return repo::uploads::upload_path(a.db(), ask->project_id, id);
    BOOST_OUTCOME_TRY(auto image, repo::images::get_image_in_project(a.db(), ask->project_id, id));
    return std::move(image.path);
  };
  Result<std::string> path = co_await store::blocking(a.pool(), find);
  if (!path) co_return path.error();
  if (!place.open()) co_return Gate::stopped();
  Result<value> entry = co_await picture_entry(a.pool(), id, std::move(path).value(), place.may_fetch());
  if (!entry) co_return entry.error();
  Part p;
  p.entry = std::move(entry).value();
  p.block = focus ? object{{"focus", true}, {"id", id}, {"kind", "image"}} : object{{"id", id}, {"kind", kind}};
  co_return p;
}

PartTask video_part(AssistantRuntime a, const TurnAsk* ask, Place place, VideoAsk v) {
  Result<VideoContext> made = co_await video_context(
      a.db(), a.pool(), ask->project_id, v, [place] { return place.open(); }, place.may_fetch());
  if (!made) co_return made.error();
  Part p;
  p.entry = std::move(made.value().entry);
  p.block = std::move(made.value().block);
  co_return p;
}

// Whether a batch picture may be fetched: once every part before the batch and every picture
// before this one has ended well.
asio::awaitable<bool> batch_turn(Place place, Gate* pictures, std::size_t at) {
  if (!co_await place.gate->turn(place.at)) co_return false;
  co_return co_await pictures->turn(at);
}

// {"data", "id"} of a batch picture, unless the gate has closed.
asio::awaitable<Result<value>> gated_entry(Place place, Gate* pictures, std::size_t at,
                                           quorvella_core::runtime::BlockingPool& pool, std::string id,
                                           std::string path) {
  if (!place.open()) {
    pictures->end(at, false);
    co_return Gate::stopped();
  }
  Result<value> entry = co_await picture_entry(pool, std::move(id), std::move(path),
                                               [place, pictures, at] { return batch_turn(place, pictures, at); });
  pictures->end(at, entry.has_value());
  if (!entry) place.gate->fail(place.at);
  co_return entry;
}

PartTask batch_part(AssistantRuntime a, const TurnAsk* ask, Place place, std::string run_id, Overlap how) {
  auto find = [&]() -> Result<models::Run> {
    BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(a.db(), run_id));
    return repo::runs::whole_press(a.db(), std::move(run));
  };
  Result<models::Run> press = co_await store::blocking(a.pool(), find);
  if (!press) co_return press.error();
  const models::Run& run = press.value();
  if (run.project_id != ask->project_id) co_return Error::rejected("that run belongs to another project");
  std::vector<asio::awaitable<Result<value>>> encodes;
  array remaining;
  Gate pictures;
  for (std::size_t i = 0; i < run.images.size(); ++i) {
    if (i < shown_max) {
      encodes.push_back(gated_entry(place, &pictures, pictures.add(), a.pool(), run.images[i].id, run.images[i].path));
    } else {
      remaining.push_back(value(run.images[i].id));
    }
  }
  if (!place.open()) co_return Gate::stopped();
  std::vector<Result<value>> encoded = co_await together(std::move(encodes), how);
  array images;
  for (auto& e : encoded) {
    if (!e) co_return e.error();
    images.push_back(std::move(e).value());
  }
  Part p;
  p.entry = object{{"addedFrom", nullable(run.added_from)},
                   {"aspect", run.settings.aspect},
                   {"count", run.settings.count},
                   {"images", std::move(images)},
                   {"isAdded", run.source == "added"},
                   {"modelId", run.settings.model_id},
                   {"prompt", run.prompt},
                   {"remainingIds", std::move(remaining)},
                   {"runId", run_id}};
  p.block = object{{"kind", "batch"}, {"run_id", run_id}};
  co_return p;
}

array strings(const std::vector<std::string>& list) {
  array out;
  for (const auto& s : list) out.push_back(value(s));
  return out;
}

}  // namespace

asio::awaitable<Result<VideoContext>> video_context(db::Db db, quorvella_core::runtime::BlockingPool& pool,
                                                    std::string project_id, VideoAsk ask, std::function<bool()> go_on,
                                                    blobs::MayFetch may_fetch) {
  const auto stopped = [&go_on] { return go_on && !go_on(); };
  struct Found {
    models::Video video;
    models::Run run;
    std::optional<std::string> home;
    bool poster_here = false;
  };
  auto find = [&]() -> Result<Found> {
    BOOST_OUTCOME_TRY(auto v, repo::videos::get_video(db, project_id, ask.video_id));
    BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(db, v.run_id));
    std::optional<std::string> home;
    if (run.scene_id) {
      // A scene gone is no reason to fail the turn: the code is left out.
      if (auto scene = repo::scenes::get_scene(db, project_id, *run.scene_id)) home = scene.value().code;
    }
    std::error_code ec;
    const bool poster = v.poster_path && std::filesystem::is_regular_file(*v.poster_path, ec);
    return Found{std::move(v), std::move(run), std::move(home), poster};
  };
  Result<Found> found = co_await store::blocking(pool, find);
  if (!found) co_return found.error();
  const models::Video& v = found.value().video;
  const models::Run& run = found.value().run;

  std::optional<std::size_t> mark_at;
  if (ask.mark_id) {
    for (std::size_t i = 0; i < v.marks.size() && !mark_at; ++i) {
      if (v.marks[i].id == *ask.mark_id) mark_at = i;
    }
  }
  std::optional<std::int64_t> frame = ask.frame;
  if (!frame && mark_at) frame = v.marks[*mark_at].in_frame;
  if (frame) *frame = std::clamp<std::int64_t>(*frame, 0, film::video::frame_count(v) - 1);
  const std::int64_t shown = frame.value_or(0);

  if (stopped()) co_return Error::invalid_state("stopped before the frame was cut");
  value frame_data = nullptr;
  // A frame that can't be cut is no reason to fail the turn: the poster stands in.
  if (Result<std::vector<std::string>> frames =
          co_await film::video::frames_b64(pool, v.path, std::vector<double>{film::video::frame_time(v, shown)});
      frames && !frames.value().empty()) {
    frame_data = value(std::move(frames.value().front()));
  }
  value poster_data = nullptr;
  if (frame_data.is_null() && found.value().poster_here) {
    if (stopped()) co_return Error::invalid_state("stopped before the poster was read");
    Result<std::string> poster = co_await blobs::assistant_jpeg_b64_off(pool, *v.poster_path, std::move(may_fetch));
    if (!poster) co_return poster.error();
    poster_data = value(std::move(poster).value());
  }

  const auto mark_tc = [&](bool in) -> value {
    if (!mark_at) return nullptr;
    const models::VideoMark& m = v.marks[*mark_at];
    return value(film::video::tc(v, in ? m.in_frame : m.out_frame));
  };
  VideoContext out;
  out.entry = object{{"durationMs", v.duration_ms},
                     {"frame", frame ? value(*frame) : value(nullptr)},
                     {"frameData", std::move(frame_data)},
                     {"frameTc", film::video::tc(v, shown)},
                     {"hasAudio", v.has_audio},
                     {"homeCode", nullable(found.value().home)},
                     {"id", v.id},
                     {"markInTc", mark_tc(true)},
                     {"markNumber", mark_at ? value(static_cast<std::int64_t>(*mark_at + 1)) : value(nullptr)},
                     {"markOutTc", mark_tc(false)},
                     {"modelId", run.model_id},
                     {"posterData", std::move(poster_data)},
                     {"prompt", run.prompt},
                     {"seq", v.seq}};
  out.block = object{{"frame", frame ? value(*frame) : value(nullptr)},
                     {"id", v.id},
                     {"kind", "video"},
                     {"mark_id", nullable(ask.mark_id)},
                     {"poster_path", nullable(v.poster_path)},
                     {"seq", v.seq}};
  co_return out;
}

asio::awaitable<Result<TurnInputs>> AssistantRuntime::turn_inputs(TurnAsk ask, Overlap how) const {
  const UserTurn& t = ask.turn;
  const std::size_t pictures = std::min(t.images.size(), shown_max);
  const std::size_t videos = std::min(t.videos.size(), shown_max);

  // In the order the parts are put together; the first failure in it wins.
  Gate gate;
  std::vector<PartTask> tasks;
  auto add = [&](auto make) {
    const Place place{&gate, gate.add()};
    tasks.push_back(gated(place, make(place)));
  };
  add([&](Place) { return brief_part(*this, &ask); });
  add([&](Place) { return notes_part(*this, &ask); });
  add([&](Place p) { return chat_pdfs_part(*this, &ask, p); });
  for (const auto& id : t.files) add([&](Place p) { return file_part(*this, &ask, p, id); });
  for (const auto& id : t.uploads) add([&](Place p) { return picture_part(*this, &ask, p, id, "upload", false); });
  for (std::size_t i = 0; i < pictures; ++i)
    add([&](Place p) { return picture_part(*this, &ask, p, t.images[i], "image", false); });
  if (t.focus_image) add([&](Place p) { return picture_part(*this, &ask, p, *t.focus_image, "image", true); });
  for (std::size_t i = 0; i < videos; ++i) add([&](Place p) { return video_part(*this, &ask, p, t.videos[i]); });
  if (t.batch_run) add([&](Place p) { return batch_part(*this, &ask, p, *t.batch_run, how); });

  std::vector<Result<Part>> parts = co_await together(std::move(tasks), how);
  for (auto& p : parts) {
    if (!p) co_return p.error();
  }
  std::size_t at = 0;
  auto next = [&]() -> Part& { return parts[at++].value(); };

  TurnInputs out;
  Part& brief = next();
  out.brief_hash = std::move(brief.hash);
  out.notes = std::move(next().notes);
  for (auto& pdf : next().pdfs) out.pdfs.push_back(files::to_json(pdf));

  array files, uploads, shared, video_entries;
  value focus = nullptr, batch = nullptr;
  auto take = [&](array& into, Part& p) {
    into.push_back(std::move(p.entry));
    out.attachments.push_back(std::move(p.block));
    for (auto& pdf : p.pdfs) out.pdfs.push_back(files::to_json(pdf));
  };
  for (std::size_t i = 0; i < t.files.size(); ++i) take(files, next());
  for (std::size_t i = 0; i < t.uploads.size(); ++i) take(uploads, next());
  for (std::size_t i = 0; i < pictures; ++i) take(shared, next());
  if (t.focus_image) {
    Part& p = next();
    focus = std::move(p.entry);
    out.attachments.push_back(std::move(p.block));
  }
  for (std::size_t i = 0; i < videos; ++i) take(video_entries, next());
  if (t.batch_run) {
    Part& p = next();
    batch = std::move(p.entry);
    out.attachments.push_back(std::move(p.block));
  }

  array notes;
  for (const auto& n : out.notes) notes.push_back(value(n.note));
  out.context = object{{"batch", std::move(batch)},
                       {"brief", std::move(brief.entry)},
                       {"files", std::move(files)},
                       {"firstTurn", ask.first_turn},
                       {"focusImage", std::move(focus)},
                       {"kind", ask.kind},
                       {"notes", std::move(notes)},
                       {"retryEffects", ask.retry_effects ? value(strings(*ask.retry_effects)) : value(nullptr)},
                       {"screen", nullable(t.screen)},
                       {"sharedImages", std::move(shared)},
                       {"text", t.text},
                       {"uploads", std::move(uploads)},
                       {"videos", std::move(video_entries)}};
  co_return out;
}

}  // namespace quorvella_core::assistant::runtime

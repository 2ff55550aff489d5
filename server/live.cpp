/*
 * Keeps the list of open sockets and passes messages among them. A peer enters through joined and
 * goes out through left; in between, heard relays what one film member sends to the others of its
 * film, while to_doorbells and to_rooms carry messages from the rest of the server. A method that
 * sends gathers its receivers under `mutex_` as shared pointers, then pushes once the lock is
 * released. The list holds peers weakly, so it keeps no ended socket's peer alive.
 */
#include "server/live.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"

namespace quorvella_server {

namespace json = boost::json;

namespace {

constexpr int colours = 6;

// The member fields a film room keeps of a "here": the tab when it is an object, the place when
// it is text.
void take_here(json::object& member, const json::object& here) {
  const auto* tab = here.if_contains("tab");
  // Each "here" replaces both fields: a tab that is missing or no object becomes null, and a place
  // that is missing or no text is removed, so nothing of the previous "here" lingers.
  member["tab"] = tab != nullptr && tab->is_object() ? *tab : json::value(nullptr);
  const auto* c = here.if_contains("c");
  if (c != nullptr && c->is_string())
    member["c"] = *c;
  else
    member.erase("c");
}

}  // namespace

// The post keeps `queue` on the strand whatever thread calls, and the captured shared pointer
// keeps the peer alive until it runs; the peer must therefore be owned by a shared_ptr. Cancelling
// `wake` ends the writer's sleep.
void Peer::push(Out out) {
  boost::asio::post(strand, [self = shared_from_this(), out = std::move(out)]() mutable {
    self->queue.push_back(std::move(out));
    self->wake.cancel();
  });
}

void Live::joined(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mutex_);
  std::erase_if(peers_, [](const std::weak_ptr<Peer>& w) { return w.expired(); });
  if (peer->film) {
    // Numbered per socket, not per user, and never reused while this Live exists: one user with
    // two windows is two members.
    peer->device = "d" + std::to_string(++devices_);
    json::object m;
    m["u"] = peer->user;
    m["d"] = peer->device;
    // The rule runs with `mutex_` held, so it must not call back into Live.
    m["name"] = names_ ? names_(peer->user) : peer->user;
    // Colours go round by device number: device 1 gets 1, device 5 gets 5, device 6 gets 0.
    m["colour"] = static_cast<int>(devices_ % colours);
    m["tab"] = nullptr;
    peer->member = std::move(m);
  }
  peers_.push_back(peer);
  (peer->film ? rooms_opened_ : doorbells_opened_) += 1;
  opened_cv_.notify_all();
}

// Needs joined to have run. Members are copied under the lock because heard changes them from
// other sockets' threads.
std::string Live::hello(const std::shared_ptr<Peer>& peer) {
  json::array people;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : peers_) {
      auto p = w.lock();
      if (p && p != peer && p->film && p->project == peer->project) people.push_back(p->member);
    }
  }
  json::object o;
  o["t"] = "hello";
  o["you"] = peer->user;
  o["people"] = std::move(people);
  return quorvella_base::json::write(o);
}

void Live::left(const std::shared_ptr<Peer>& peer) {
  std::vector<std::shared_ptr<Peer>> others;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(peers_, [&](const std::weak_ptr<Peer>& w) {
      auto p = w.lock();
      return !p || p == peer;
    });
    // A doorbell has no room to tell.
    if (!peer->film) return;
    for (const auto& w : peers_)
      if (auto p = w.lock(); p && p->film && p->project == peer->project) others.push_back(p);
  }
  json::object bye;
  bye["t"] = "bye";
  bye["d"] = peer->device;
  std::string text = quorvella_base::json::write(bye);
  for (const auto& p : others) p->push({text});
}

void Live::heard(const std::shared_ptr<Peer>& peer, const json::value& message) {
  if (!message.is_object()) return;
  const auto& in = message.as_object();
  const auto* t = in.if_contains("t");
  if (t == nullptr || !t->is_string()) return;
  json::object out;
  std::vector<std::shared_ptr<Peer>> others;
  {
    std::lock_guard lock(mutex_);
    // Only film peers hold an object here; as_object would throw for a doorbell, which is why
    // reader never passes one on.
    auto& member = peer->member.as_object();
    if (t->get_string() == "here") {
      take_here(member, in);
      // The others get the whole member with its name and colour, so this is also how they first
      // learn of a newcomer: joining alone sends them nothing.
      out = member;
      out["t"] = "here";
    } else if (t->get_string() == "cur" || t->get_string() == "off") {
      // Cursors are relayed but not kept. User and device come from the peer, not from the
      // message, and an "off" goes out as a "cur" without a position.
      out["t"] = "cur";
      out["u"] = peer->user;
      out["d"] = peer->device;
      if (t->get_string() == "cur") {
        for (const char* key : {"c", "x", "y", "s"})
          if (const auto* v = in.if_contains(key)) out[key] = *v;
      }
    } else {
      return;
    }
    for (const auto& w : peers_)
      if (auto p = w.lock(); p && p != peer && p->film && p->project == peer->project) others.push_back(p);
  }
  std::string text = quorvella_base::json::write(out);
  for (const auto& p : others) p->push({text});
}

void Live::to_doorbells(const Peer::Out& out, const std::optional<std::string>& user) {
  std::vector<std::shared_ptr<Peer>> to;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : peers_)
      if (auto p = w.lock(); p && !p->film && (!user || p->user == *user)) to.push_back(p);
  }
  for (const auto& p : to) p->push(out);
}

// Both filters must hold when both are given: a film and a user reach only that user's sockets in
// that film.
void Live::to_rooms(const Peer::Out& out, const std::optional<std::string>& project,
                    const std::optional<std::string>& user) {
  std::vector<std::shared_ptr<Peer>> to;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : peers_)
      if (auto p = w.lock(); p && p->film && (!project || p->project == *project) && (!user || p->user == *user))
        to.push_back(p);
  }
  for (const auto& p : to) p->push(out);
}

std::vector<Heard> Live::heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

std::size_t Live::opened(bool film) const {
  std::lock_guard lock(mutex_);
  return film ? rooms_opened_ : doorbells_opened_;
}

// Counts sockets opened since the start, closed ones included, so a total already reached answers
// at once; false when the limit passes first.
bool Live::wait_opened(bool film, std::size_t total, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return opened_cv_.wait_for(lock, limit, [&] { return (film ? rooms_opened_ : doorbells_opened_) >= total; });
}

std::size_t Live::open_now(bool film) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), [&](const std::weak_ptr<Peer>& w) {
    auto p = w.lock();
    return p && p->film == film;
  }));
}

}  // namespace quorvella_server

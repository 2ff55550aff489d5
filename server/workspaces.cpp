/*
 * Holds the workspaces in memory behind one mutex and writes the whole list to the store after
 * changes. Requests enter through answer, which takes the lock, settles the caller's drafts and
 * waiting invitations, checks path, membership and rights, and then hands over to one handler.
 * Handlers that change an existing workspace end in changed, which marks, keeps, rings and lists
 * it. The private methods take no lock themselves and count on their caller holding it; the mutex
 * isn't recursive, so they mustn't call the public ones that lock.
 */
#include "server/workspaces.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "server/account.hpp"
#include "server/live.hpp"
#include "server/members.hpp"
#include "server/store.hpp"

namespace quorvella_server {

namespace qjson = quorvella_base::json;

namespace {

constexpr std::string_view spaces_kept_name = "workspaces";
constexpr std::string_view spaces_path = "/v1/workspaces";

Knob space_refusal(int status, boost::json::object body) { return Knob::json(status, qjson::write(body)); }
Knob space_refusal(int status, std::string_view code) {
  boost::json::object o;
  o["error"] = code;
  return space_refusal(status, std::move(o));
}

std::string new_space_id() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: ids could meet
  return "ws_" + quorvella_base::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

struct SpaceAsked {
  std::string email;  // lower-case, trimmed
  std::optional<std::string> role;
};

// Gives none only when the body isn't a JSON object. A missing or non-string email stays empty and
// a missing or non-string role stays unset, so that each handler can answer with its own refusal.
std::optional<SpaceAsked> space_asked_of(const std::string& body) {
  auto doc = qjson::parse_strict(body);
  if (!doc || !doc.value().is_object()) return std::nullopt;
  const auto& o = doc.value().as_object();
  SpaceAsked a;
  if (const auto* e = o.if_contains("email"); e && e->is_string()) a.email = member_lower(member_trim(e->as_string()));
  if (const auto* r = o.if_contains("role"); r && r->is_string()) a.role = std::string(r->as_string());
  return a;
}

}  // namespace

quorvella_base::Outcome<void, std::string> Workspaces::attach(Store& store) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  auto text = store.kept(spaces_kept_name);
  if (!text) return text.error();
  // Nothing kept yet is a first start, not a failure: the list stays empty.
  if (!text.value()) return quorvella_base::outcome::success();
  auto doc = qjson::parse_strict(*text.value());
  if (!doc || !doc.value().is_object()) return std::string("the kept workspaces don't read");
  try {
    const auto& top = doc.value().as_object();
    // at() throws when a key is missing; the catch below turns that into the returned error, so
    // the reading needs no check at each step. The keys must match what keep_locked writes.
    seq_ = top.at("seq").as_int64();
    for (const auto& entry : top.at("spaces").as_array()) {
      const auto& o = entry.as_object();
      Space s;
      s.id = std::string(o.at("id").as_string());
      s.name = std::string(o.at("name").as_string());
      s.kind = std::string(o.at("kind").as_string());
      s.changed = o.at("changed").as_int64();
      for (const auto& m : o.at("members").as_array())
        s.members.push_back({std::string(m.as_object().at("user").as_string()), std::string(m.as_object().at("role").as_string())});
      for (const auto& i : o.at("invites").as_array())
        s.invites.push_back({std::string(i.as_object().at("email").as_string()), std::string(i.as_object().at("role").as_string())});
      spaces_.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    // Drops the workspaces read before the bad entry, so that a half-read list is never served.
    spaces_.clear();
    return std::string("the kept workspaces don't read");
  }
  return quorvella_base::outcome::success();
}

// Writes every workspace and the change counter as one value, so the cost grows with the whole
// list and not with the change. Before attach there is no store and nothing is written. A failed
// write is only logged: the change stays in memory and the request still succeeds.
void Workspaces::keep_locked() {
  if (!store_) return;
  boost::json::array spaces;
  for (const Space& s : spaces_) {
    boost::json::array members;
    for (const Member& m : s.members) members.push_back(boost::json::object{{"user", m.user}, {"role", m.role}});
    boost::json::array invites;
    for (const Invite& i : s.invites) invites.push_back(boost::json::object{{"email", i.email}, {"role", i.role}});
    spaces.push_back(boost::json::object{{"id", s.id},           {"name", s.name},
                                         {"kind", s.kind},       {"changed", s.changed},
                                         {"members", std::move(members)}, {"invites", std::move(invites)}});
  }
  if (auto kept = store_->keep(spaces_kept_name, qjson::write(boost::json::object{{"seq", seq_}, {"spaces", std::move(spaces)}}));
      !kept)
    spdlog::warn("server: {}", kept.error());
}

// The pointer leads into spaces_ and is good only until that vector grows or is cleared. answer
// therefore adds a missing drafts workspace before it looks one up, and the handlers given the
// result add none.
Workspaces::Space* Workspaces::space_locked(const std::string& id) {
  auto it = std::find_if(spaces_.begin(), spaces_.end(), [&](const Space& s) { return s.id == id; });
  return it == spaces_.end() ? nullptr : &*it;
}

// The owner is recognised as the first member. That holds because a drafts workspace is made with
// its user alone and answer turns away every change to its members.
void Workspaces::drafts_locked(const std::string& user) {
  const bool has = std::any_of(spaces_.begin(), spaces_.end(), [&](const Space& s) {
    return s.kind == "drafts" && !s.members.empty() && s.members.front().user == user;
  });
  if (has) return;
  spaces_.push_back(Space{new_space_id(), "Drafts", "drafts", {{user, "admin"}}, {}, ++seq_});
  keep_locked();
}

// Besides the drafts, this settles the waiting invitations of every address the accounts know by
// now, not just this user's.
void Workspaces::signed_in(const std::string& user) {
  std::lock_guard lock(mutex_);
  drafts_locked(user);
  take_up_locked();
}

// Turns each invitation whose address now belongs to a person into a membership with the invited
// role. Someone who is a member already keeps their present role, and the invitation goes all the
// same. Each one taken up moves the mark: with seq_ at 7, two of them leave it at 9. The store is
// written once at the end, and only if something changed; no doorbell rings here.
void Workspaces::take_up_locked() {
  bool any = false;
  for (Space& s : spaces_) {
    // The predicate adds to members while erase_if walks invites; they are separate vectors, so
    // the walk isn't disturbed.
    std::erase_if(s.invites, [&](const Invite& i) {
      auto p = accounts_.person_by_email(i.email);
      if (!p) return false;
      if (std::none_of(s.members.begin(), s.members.end(), [&](const Member& m) { return m.user == p->id; }))
        s.members.push_back({p->id, i.role});
      s.changed = ++seq_;
      any = true;
      return true;
    });
  }
  if (any) keep_locked();
}

void Workspaces::allow_creation(bool on) {
  std::lock_guard lock(mutex_);
  creation_ = on;
}

bool Workspaces::creation_allowed() const {
  std::lock_guard lock(mutex_);
  return creation_;
}

// People are listed once per shared workspace, without removing repeats: a user with a drafts
// workspace and a team of two appears twice, the teammate once.
std::vector<std::string> Workspaces::peers_of(const std::string& user) {
  std::lock_guard lock(mutex_);
  take_up_locked();
  std::vector<std::string> out;
  for (const Space& s : spaces_) {
    if (std::none_of(s.members.begin(), s.members.end(), [&](const Member& m) { return m.user == user; })) continue;
    for (const Member& m : s.members) out.push_back(m.user);
  }
  return out;
}

// Drafts and invitations are settled first, so even a user's first call lists their drafts and any
// team they were just taken into. "count" covers members only, not open invitations.
boost::json::array Workspaces::of(const std::string& user) {
  std::lock_guard lock(mutex_);
  drafts_locked(user);
  take_up_locked();
  boost::json::array out;
  for (const Space& s : spaces_) {
    auto me = std::find_if(s.members.begin(), s.members.end(), [&](const Member& m) { return m.user == user; });
    if (me == s.members.end()) continue;
    out.push_back(boost::json::object{{"id", s.id},
                                      {"name", s.name},
                                      {"role", me->role},
                                      {"count", static_cast<std::int64_t>(s.members.size())},
                                      {"kind", s.kind},
                                      {"changed", s.changed}});
  }
  return out;
}

Knob Workspaces::list(const Space& s, const std::string& who) const {
  boost::json::array members;
  // Stays empty when the asker is no longer a member, as in the answer to someone who has just
  // removed themselves.
  std::string yours;
  for (const Member& m : s.members) {
    boost::json::object o = person_record(accounts_, m.user, who, m.role);
    o["state"] = "member";
    if (m.user == who) yours = m.role;
    members.push_back(std::move(o));
  }
  for (const Invite& i : s.invites) {
    members.push_back(boost::json::object{{"user_id", nullptr}, {"email", i.email},  {"name", nullptr},
                                          {"photo_url", nullptr}, {"you", false},     {"role", i.role},
                                          {"invited", true},      {"state", "invited"}});
  }
  return Knob::json(200, qjson::write(boost::json::object{{"workspace", boost::json::object{{"name", s.name}}},
                                                          {"you", boost::json::object{{"role", yours}}},
                                                          {"members", std::move(members)}}));
}

// Rings the present members and then also_ring, which is how a person already erased from the list
// still hears of it. The text carries s.changed, so the new mark must be set before this is
// called.
void Workspaces::ring_locked(const Space& s, const std::vector<std::string>& also_ring) {
  const std::string text = qjson::write(boost::json::object{{"t", "user"}, {"h", s.changed}});
  std::vector<std::string> to;
  for (const Member& m : s.members) to.push_back(m.user);
  to.insert(to.end(), also_ring.begin(), also_ring.end());
  for (const std::string& u : to) live_.to_doorbells({text}, u);
}

// The order matters: the mark is raised first so that the kept copy and the doorbell both carry
// the new value. With seq_ at 41, the workspace is stored and rung with 42.
Knob Workspaces::changed(Space& s, const std::string& who, const std::vector<std::string>& also_ring) {
  s.changed = ++seq_;
  keep_locked();
  ring_locked(s, also_ring);
  return list(s, who);
}

Knob Workspaces::create(const std::string& user, const std::string& body) {
  // Reads the field directly, since answer already holds the mutex that creation_allowed would
  // lock again.
  if (!creation_) return space_refusal(403, "not_allowed");
  auto doc = qjson::parse_strict(body);
  if (!doc || !doc.value().is_object()) return space_refusal(400, "bad_request");
  const auto* name = doc.value().as_object().if_contains("name");
  // A missing name, one that isn't a string and one that trims to nothing all end up empty and get
  // the same refusal.
  const std::string trimmed = name && name->is_string() ? member_trim(name->as_string()) : std::string();
  if (trimmed.empty()) return space_refusal(400, "bad_name");
  spaces_.push_back(Space{new_space_id(), trimmed, "team", {{user, "admin"}}, {}, ++seq_});
  const Space& made = spaces_.back();
  keep_locked();
  ring_locked(made, {});
  return Knob::json(200, qjson::write(boost::json::object{{"id", made.id}, {"name", made.name}}));
}

// An address the accounts know becomes a member at once; an unknown one is put among the invites
// until take_up_locked finds its person. answer has already made sure that the caller is an admin
// and that this isn't a drafts workspace.
Knob Workspaces::invite(Space& s, const std::string& who, const std::string& body) {
  auto a = space_asked_of(body);
  if (!a) return space_refusal(400, "bad_request");
  if (!a->role || !granted(*a->role)) return space_refusal(400, "bad_role");
  if (!address_like(a->email)) return space_refusal(400, "bad_email");
  if (auto p = accounts_.person_by_email(a->email)) {
    auto it = std::find_if(s.members.begin(), s.members.end(), [&](const Member& m) { return m.user == p->id; });
    if (it != s.members.end()) {
      // Tells the caller whether the address is their own and which role it has, so this refusal
      // says more than a bare code.
      boost::json::object o{{"error", "already_member"}, {"you", p->id == who}, {"role", it->role}};
      if (p->name) o["name"] = *p->name;
      return space_refusal(409, std::move(o));
    }
    s.members.push_back({p->id, *a->role});
    return changed(s, who, {});
  }
  if (std::any_of(s.invites.begin(), s.invites.end(), [&](const Invite& i) { return i.email == a->email; }))
    return space_refusal(409, "already_invited");
  s.invites.push_back({a->email, *a->role});
  return changed(s, who, {});
}

namespace {

// A template because Member is private to Workspaces and a free function can't name it.
template <class Members>
std::size_t admins(const Members& members) {
  return static_cast<std::size_t>(
      std::count_if(members.begin(), members.end(), [](const auto& m) { return m.role == "admin"; }));
}

}  // namespace

Knob Workspaces::remove(Space& s, const std::string& who, const std::string& body) {
  auto a = space_asked_of(body);
  if (!a) return space_refusal(400, "bad_request");
  auto p = accounts_.person_by_email(a->email);
  const bool self = p && p->id == who;
  // Always finds someone, because answer only calls this for a member; the dereference below
  // relies on it.
  const auto mine = std::find_if(s.members.begin(), s.members.end(), [&](const Member& m) { return m.user == who; });
  // Anyone may leave, but taking out another person or an invitation needs "admin".
  if (!self && mine->role != "admin") return space_refusal(403, "not_allowed");
  if (p) {
    auto it = std::find_if(s.members.begin(), s.members.end(), [&](const Member& m) { return m.user == p->id; });
    if (it != s.members.end()) {
      // At least one admin must remain, and this holds for leaving too: the only admin is refused,
      // while one of two may go.
      if (it->role == "admin" && admins(s.members) == 1) return space_refusal(409, "last_full_access");
      // Copied before the erase, which invalidates the iterator; the id is needed afterwards to
      // ring the removed person.
      std::string gone = it->user;
      s.members.erase(it);
      return changed(s, who, {gone});
    }
  }
  // Reached when the address has no person, or one who isn't a member; what is left to remove is
  // an invitation.
  auto inv = std::find_if(s.invites.begin(), s.invites.end(), [&](const Invite& i) { return i.email == a->email; });
  if (inv == s.invites.end()) return space_refusal(409, "no_member");
  s.invites.erase(inv);
  return changed(s, who, {});
}

Knob Workspaces::set_role(Space& s, const std::string& who, const std::string& body) {
  auto a = space_asked_of(body);
  if (!a) return space_refusal(400, "bad_request");
  if (!a->role || !granted(*a->role)) return space_refusal(400, "bad_role");
  if (auto p = accounts_.person_by_email(a->email)) {
    auto it = std::find_if(s.members.begin(), s.members.end(), [&](const Member& m) { return m.user == p->id; });
    if (it != s.members.end()) {
      // Only a step down from "admin" can leave the workspace without one, so setting "admin"
      // again on the sole admin goes through.
      if (it->role == "admin" && *a->role != "admin" && admins(s.members) == 1)
        return space_refusal(409, "last_full_access");
      it->role = *a->role;
      return changed(s, who, {});
    }
  }
  auto inv = std::find_if(s.invites.begin(), s.invites.end(), [&](const Invite& i) { return i.email == a->email; });
  if (inv == s.invites.end()) return space_refusal(409, "no_member");
  // The new role waits with the invitation and is the one take_up_locked gives later.
  inv->role = *a->role;
  return changed(s, who, {});
}

std::optional<Knob> Workspaces::answer(const std::string& user, const Recorded& r) {
  // The slash is part of the test so that a longer word such as "/v1/workspacesx" isn't claimed.
  if (r.path != spaces_path && !r.path.starts_with(std::string(spaces_path) + "/")) return std::nullopt;
  std::lock_guard lock(mutex_);
  drafts_locked(user);
  take_up_locked();
  if (r.path == spaces_path) {
    if (r.method != "POST") return space_refusal(405, "method_not_allowed");
    return create(user, r.body);
  }
  // "/v1/workspaces/ws_1/members/role" leaves "ws_1/members/role" here, which splits into the id
  // "ws_1" and the tail "/members/role". The tail keeps its slash.
  const std::string_view rest = std::string_view(r.path).substr(spaces_path.size() + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return space_refusal(404, "not_found");
  const std::string id(rest.substr(0, slash));
  const std::string_view tail = rest.substr(slash);
  if (tail != "/members" && tail != "/members/remove" && tail != "/members/role") return space_refusal(404, "not_found");
  Space* s = space_locked(id);
  const bool in = s && std::any_of(s->members.begin(), s->members.end(), [&](const Member& m) { return m.user == user; });
  // An unknown id and a workspace the caller isn't in get the same answer, so the two can't be
  // told apart. This comes before the method check for the same reason.
  if (!in) return space_refusal(404, "not_found");
  const bool allowed = tail == "/members" ? r.method == "GET" || r.method == "POST" : r.method == "POST";
  if (!allowed) return space_refusal(405, "method_not_allowed");
  if (tail == "/members" && r.method == "GET") return list(*s, user);
  // A drafts workspace can be listed but not changed, which keeps its owner the sole member.
  if (s->kind == "drafts") return space_refusal(403, "drafts");
  // Goes ahead of the admin check below, because members without full access may still remove
  // themselves.
  if (tail == "/members/remove") return remove(*s, user, r.body);
  // Inviting and changing access take full access.
  const auto mine = std::find_if(s->members.begin(), s->members.end(), [&](const Member& m) { return m.user == user; });
  if (mine->role != "admin") return space_refusal(403, "not_allowed");
  if (tail == "/members") return invite(*s, user, r.body);
  return set_role(*s, user, r.body);
}

}  // namespace quorvella_server

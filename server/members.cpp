/*
 * Decides who belongs to each film and in what role, and answers the people and members requests.
 * A request goes from answer to film_answer, which holds `mutex_` while it checks the asker and
 * hands over to invite, remove, set_role or a listing. A change ends in changed, which stores the
 * whole list, rings the film's people and returns the new listing. An invite waits under its
 * address until an account has it, when take_up_locked makes it a membership. Methods named
 * _locked or given a Film expect `mutex_` to be held; people whose films changed gather in
 * `moved_` and are announced after its release.
 */
#include "server/members.hpp"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "server/account.hpp"
#include "server/live.hpp"
#include "server/store.hpp"

namespace quorvella_server {

namespace qjson = quorvella_base::json;

namespace {

constexpr std::string_view kept_name = "members";
// The WebSocket close code for someone taken out of a film; live_socket.cpp sends the same number
// when a film no longer admits a peer that has just joined.
constexpr std::uint16_t removed_code = 4004;
// The most people one search answers.
constexpr std::size_t search_most = 50;

}  // namespace

// Lowers ASCII letters only and leaves other bytes alone, so UTF-8 names stay whole but their
// accented capitals aren't folded.
std::string member_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string member_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// One "@" with something on both sides, a dot in the domain, no white space.
bool address_like(std::string_view a) {
  // Anything at or below a space, and DEL, is refused too. The shortest domain that passes has
  // three characters, like "b.c"; "b." and "localhost" fail.
  const auto at = a.find('@');
  if (at == std::string_view::npos || at == 0 || a.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = a.substr(at + 1);
  if (domain.size() < 3 || domain.find('.') == std::string_view::npos || domain.back() == '.') return false;
  return std::none_of(a.begin(), a.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// The roles a request may give. "owner" is left out: it is held in the film's own field and can't
// be handed over here.
bool granted(std::string_view role) { return role == "admin" || role == "editor" || role == "viewer"; }

namespace {

// The object form is for refusals that say more than a code, such as the "why" beside
// "not_allowed".
Knob member_refusal(int status, boost::json::object body) { return Knob::json(status, qjson::write(body)); }
Knob member_refusal(int status, std::string_view code) {
  boost::json::object o;
  o["error"] = code;
  return member_refusal(status, std::move(o));
}

// Reads a query value: "%41b+c" gives "Ab c". An escape that is cut short or not hex, like "%4" or
// "%zz", stays as written.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The first match wins. A bare "q" gives empty text, while a missing key gives none; for the key
// "q", "qq=1" doesn't match because an "=" must follow the key.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return percent_decoded(pair.substr(key.size() + 1));
    if (pair == key) return std::string();
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

// Nothing kept yet is a success with no films. Otherwise the document must have the shape
// keep_locked writes.
quorvella_base::Outcome<void, std::string> Members::attach(Store& store) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  auto text = store.kept(kept_name);
  if (!text) return text.error();
  if (!text.value()) return quorvella_base::outcome::success();
  auto doc = qjson::parse_strict(*text.value());
  if (!doc || !doc.value().is_object()) return std::string("the kept members don't read");
  const auto* films = doc.value().as_object().if_contains("films");
  if (!films || !films->is_array()) return std::string("the kept members don't read");
  // at() and the as_ calls throw on a missing key or another type; the catch turns that into the
  // one error the caller gets.
  try {
  for (const auto& f : films->as_array()) {
    const auto& o = f.as_object();
    Film film{std::string(o.at("id").as_string()), std::string(o.at("owner").as_string()), {}, {}, std::nullopt};
    for (const auto& m : o.at("members").as_array())
      film.members.push_back({std::string(m.as_object().at("user").as_string()), std::string(m.as_object().at("role").as_string())});
    for (const auto& i : o.at("invites").as_array())
      film.invites.push_back({std::string(i.as_object().at("email").as_string()), std::string(i.as_object().at("role").as_string())});
    // Optional, since keep_locked leaves it out for a film without a workspace.
    if (const auto* w = o.if_contains("workspace"); w && w->is_object()) {
      Workspace space{std::string(w->as_object().at("name").as_string()), {}};
      for (const auto& face : w->as_object().at("faces").as_array()) space.faces.emplace_back(face.as_string());
      film.workspace = std::move(space);
    }
    films_.push_back(std::move(film));
  }
  } catch (const std::exception&) {
    return std::string("the kept members don't read");
  }
  return quorvella_base::outcome::success();
}

// Rewrites every film on each change. Without a store it does nothing, so the lists then live in
// memory only. A failed write is logged and the change stands in memory; the next write that
// succeeds carries it too.
void Members::keep_locked() {
  if (!store_) return;
  boost::json::array films;
  for (const Film& f : films_) {
    boost::json::object o;
    o["id"] = f.id;
    o["owner"] = f.owner;
    boost::json::array members;
    for (const Member& m : f.members) members.push_back(boost::json::object{{"user", m.user}, {"role", m.role}});
    o["members"] = std::move(members);
    boost::json::array invites;
    for (const Invite& i : f.invites) invites.push_back(boost::json::object{{"email", i.email}, {"role", i.role}});
    o["invites"] = std::move(invites);
    if (f.workspace) {
      boost::json::array faces;
      for (const std::string& u : f.workspace->faces) faces.emplace_back(u);
      o["workspace"] = boost::json::object{{"name", f.workspace->name}, {"faces", std::move(faces)}};
    }
    films.push_back(std::move(o));
  }
  if (auto kept = store_->keep(kept_name, qjson::write(boost::json::object{{"films", std::move(films)}})); !kept)
    spdlog::warn("server: {}", kept.error());
}

void Members::add_film(const std::string& project, const std::string& owner, std::optional<Workspace> workspace) {
  std::lock_guard lock(mutex_);
  // For a known film only the owner and workspace are replaced; its members and invites stay.
  if (Film* f = film_locked(project)) {
    f->owner = owner;
    f->workspace = std::move(workspace);
  } else {
    films_.push_back(Film{project, owner, {}, {}, std::move(workspace)});
  }
  keep_locked();
}

// Does nothing for an unknown film, its owner or someone already in it, whose role stays as it
// was. Nobody is rung.
void Members::add_member(const std::string& project, const std::string& user, const std::string& role) {
  std::lock_guard lock(mutex_);
  Film* f = film_locked(project);
  if (f == nullptr || f->owner == user ||
      std::any_of(f->members.begin(), f->members.end(), [&](const Member& m) { return m.user == user; }))
    return;
  f->members.push_back({user, role});
  keep_locked();
}

// Unlike add_film, leaves a known film untouched and answers false.
bool Members::make_film(const std::string& project, const std::string& owner) {
  std::lock_guard lock(mutex_);
  if (film_locked(project) != nullptr) return false;
  films_.push_back(Film{project, owner, {}, {}, std::nullopt});
  keep_locked();
  return true;
}

bool Members::has_film(const std::string& project) {
  std::lock_guard lock(mutex_);
  return film_locked(project) != nullptr;
}

std::optional<std::string> Members::role_of(const std::string& user, const std::string& project) {
  std::lock_guard lock(mutex_);
  // Taking up invites first gives someone who has just made an account the role they were invited
  // with, on their first request.
  take_up_locked();
  const Film* f = film_locked(project);
  if (!f) return std::nullopt;
  if (f->owner == user) return std::string("owner");
  for (const Member& m : f->members)
    if (m.user == user) return m.role;
  return std::nullopt;
}

std::vector<Members::Held> Members::films_of(const std::string& user) {
  std::lock_guard lock(mutex_);
  take_up_locked();
  std::vector<Held> out;
  for (const Film& f : films_) {
    if (f.owner == user) {
      out.push_back({f.id, "owner", f.owner});
      // An owner is listed once, as owner, without looking through the members.
      continue;
    }
    for (const Member& m : f.members)
      if (m.user == user) out.push_back({f.id, m.role, f.owner});
  }
  return out;
}

// The pointer goes into `films_`, so it holds only while `mutex_` is held and no film is added.
Members::Film* Members::film_locked(const std::string& id) {
  auto it = std::find_if(films_.begin(), films_.end(), [&](const Film& f) { return f.id == id; });
  return it == films_.end() ? nullptr : &*it;
}

// For example, an invite as "editor" whose address now belongs to account u7 becomes the member
// {u7, editor} and is erased. Someone already in the film keeps their present role and the invite
// just goes.
void Members::take_up_locked() {
  bool any = false;
  for (Film& f : films_) {
    std::erase_if(f.invites, [&](const Invite& i) {
      auto p = accounts_.person_by_email(i.email);
      if (!p) return false;
      // The predicate may add to the members because erase_if is walking the invites, a different
      // vector.
      if (p->id != f.owner && std::none_of(f.members.begin(), f.members.end(), [&](const Member& m) { return m.user == p->id; }))
        f.members.push_back({p->id, i.role});
      any = true;
      return true;
    });
  }
  // Stored only when an invite was taken up, so ordinary reads cost no write.
  if (any) keep_locked();
}

// Answers for membership in any role. A film not listed here admits everyone, whereas role_of
// gives none for it.
bool Members::admits(const std::string& user, const std::string& project) {
  std::lock_guard lock(mutex_);
  take_up_locked();
  const Film* f = film_locked(project);
  if (!f) return true;
  return f->owner == user ||
         std::any_of(f->members.begin(), f->members.end(), [&](const Member& m) { return m.user == user; });
}

// Used for members, workspace faces and search results alike. Email and name are null when the
// account isn't found, and role is null where none applies; `who` is the asker and only decides
// "you".
boost::json::object person_record(const Accounts& accounts, const std::string& user, const std::string& who,
                                  std::optional<std::string> role) {
  auto p = accounts.person(user);
  boost::json::object o;
  o["user_id"] = user;
  o["email"] = p ? boost::json::value(p->email) : boost::json::value(nullptr);
  o["name"] = p && p->name ? boost::json::value(*p->name) : boost::json::value(nullptr);
  o["photo_url"] = accounts.picture_url(user);
  o["you"] = user == who;
  o["role"] = role ? boost::json::value(*role) : boost::json::value(nullptr);
  return o;
}

Knob Members::list(const Film& f, const std::string& who) const {
  boost::json::array members;
  // Filled in when the asker's own entry is built. film_answer lets only the owner and members get
  // this far, so it is set by the time it is written.
  std::string yours;
  auto member = [&](const std::string& user, const std::string& role) {
    boost::json::object o = person_record(accounts_, user, who, role);
    o["state"] = "member";
    if (user == who) yours = role;
    members.push_back(std::move(o));
  };
  member(f.owner, "owner");
  for (const Member& m : f.members) member(m.user, m.role);
  // An invite has no account yet, so its id, name and photo are null and "state" tells it from a
  // member.
  for (const Invite& i : f.invites) {
    members.push_back(boost::json::object{{"user_id", nullptr}, {"email", i.email},  {"name", nullptr},
                                          {"photo_url", nullptr}, {"you", false},     {"role", i.role},
                                          {"invited", true},      {"state", "invited"}});
  }
  boost::json::object out;
  out["members"] = std::move(members);
  out["you"] = boost::json::object{{"role", yours}};
  if (f.workspace) {
    boost::json::array faces;
    for (const std::string& u : f.workspace->faces) faces.push_back(person_record(accounts_, u, who, std::nullopt));
    // Taken before the array is moved into the object below, which would leave it empty.
    const auto count = static_cast<std::int64_t>(faces.size());
    out["workspace"] = boost::json::object{{"name", f.workspace->name}, {"faces", std::move(faces)}, {"count", count}};
  }
  return Knob::json(200, qjson::write(out));
}

// The shorter listing: the owner, then the members, without invites or workspace.
Knob Members::film_people(const Film& f, const std::string& who) const {
  boost::json::array people;
  people.push_back(person_record(accounts_, f.owner, who, "owner"));
  for (const Member& m : f.members) people.push_back(person_record(accounts_, m.user, who, m.role));
  return Knob::json(200, qjson::write(boost::json::object{{"people", std::move(people)}}));
}

// Matches part of a name or address among people near the asker, but only a complete address finds
// anyone else. Empty text is found in every string, so an empty query lists everyone near.
Knob Members::search(const std::string& who, const std::string& query) const {
  const std::string q = member_lower(member_trim(query));
  // Nobody's address is listed to someone who shares nothing with them.
  std::set<std::string> near{who};
  {
    // Held only to collect ids; `peers_` and the accounts are asked after its release.
    std::lock_guard lock(mutex_);
    for (const Film& f : films_) {
      const bool in = f.owner == who ||
                      std::any_of(f.members.begin(), f.members.end(), [&](const Member& m) { return m.user == who; });
      if (!in) continue;
      near.insert(f.owner);
      for (const Member& m : f.members) near.insert(m.user);
    }
  }
  if (peers_)
    for (std::string& u : peers_(who)) near.insert(std::move(u));
  // Looked up only for text shaped like an address, so part of one never counts as exact.
  const auto exact = address_like(q) ? accounts_.person_by_email(q) : std::nullopt;
  boost::json::array people;
  for (const Person& p : accounts_.people()) {
    if (people.size() == search_most) break;
    const bool found = (exact && exact->id == p.id) ||
                       (near.contains(p.id) && (member_lower(p.email).find(q) != std::string::npos ||
                                                (p.name && member_lower(*p.name).find(q) != std::string::npos)));
    if (found) people.push_back(person_record(accounts_, p.id, who, std::nullopt));
  }
  return Knob::json(200, qjson::write(boost::json::object{{"people", std::move(people)}}));
}

namespace {

struct Asked {
  std::string email;  // lower-case, trimmed
  std::optional<std::string> role;
};

// None only when the body isn't a JSON object. A missing or mistyped email stays empty and a role
// stays unset; invite and set_role then refuse these with a code of their own.
std::optional<Asked> asked_of(const std::string& body) {
  auto doc = qjson::parse_strict(body);
  if (!doc || !doc.value().is_object()) return std::nullopt;
  const auto& o = doc.value().as_object();
  Asked a;
  if (const auto* e = o.if_contains("email"); e && e->is_string()) a.email = member_lower(member_trim(e->as_string()));
  if (const auto* r = o.if_contains("role"); r && r->is_string()) a.role = std::string(r->as_string());
  return a;
}

}  // namespace

// The last step of each change, still under `mutex_`. It stores before it rings, and a client that
// asks again on the ring waits for the lock and then reads the new list.
Knob Members::changed(const Film& f, const std::string& who, const std::vector<std::string>& also_ring) {
  keep_locked();
  boost::json::object ring;
  ring["t"] = "people";
  ring["p"] = f.id;
  const std::string text = qjson::write(ring);
  // `also_ring` is for people no longer in the film, whom the member list would miss.
  std::vector<std::string> to{f.owner};
  for (const Member& m : f.members) to.push_back(m.user);
  to.insert(to.end(), also_ring.begin(), also_ring.end());
  for (const std::string& u : to) live_.to_doorbells({text}, u);
  return list(f, who);
}

// Someone with an account joins at once; any other address is kept as an invite. The asker is
// already known to be the owner or an admin, and only the owner may give "admin".
Knob Members::invite(Film& f, const std::string& who, const std::string& body) {
  auto a = asked_of(body);
  if (!a) return member_refusal(400, "bad_request");
  if (!a->role || !granted(*a->role)) return member_refusal(400, "bad_role");
  if (*a->role == "admin" && who != f.owner) return member_refusal(403, {{"error", "not_allowed"}, {"why", "full_access"}});
  if (!address_like(a->email)) return member_refusal(400, "bad_email");
  if (auto p = accounts_.person_by_email(a->email)) {
    std::optional<std::string> role;
    if (p->id == f.owner) role = "owner";
    for (const Member& m : f.members)
      if (m.user == p->id) role = m.role;
    if (role) {
      // Tells the asker who it is and in what role, so that the answer can be shown without
      // another request.
      boost::json::object o{{"error", "already_member"}, {"you", p->id == who}, {"role", *role}};
      if (p->name) o["name"] = *p->name;
      return member_refusal(409, std::move(o));
    }
    f.members.push_back({p->id, *a->role});
    // Noted here and announced by answer, which runs `films_changed_` without the lock.
    moved_.push_back(p->id);
    return changed(f, who, {});
  }
  // Plain equality is enough, since asked_of has trimmed and lower-cased both addresses.
  if (std::any_of(f.invites.begin(), f.invites.end(), [&](const Invite& i) { return i.email == a->email; }))
    return member_refusal(409, "already_invited");
  f.invites.push_back({a->email, *a->role});
  return changed(f, who, {});
}

// Takes out a member or, failing that, an invite. Members may take themselves out whatever their
// role; taking out others needs the owner or an admin, and the owner can't be taken out at all.
Knob Members::remove(Film& f, const std::string& who, const std::string& body) {
  auto a = asked_of(body);
  if (!a) return member_refusal(400, "bad_request");
  auto p = accounts_.person_by_email(a->email);
  if (p && p->id == f.owner) return member_refusal(409, "owner");
  const bool self = p && p->id == who;
  if (!self) {
    const auto level = std::find_if(f.members.begin(), f.members.end(), [&](const Member& m) { return m.user == who; });
    // `level` is found whenever `who` isn't the owner, because film_answer has checked membership
    // under the same lock.
    const std::string mine = who == f.owner ? "owner" : level->role;
    if (mine == "viewer") return member_refusal(403, "view_only");
    if (mine == "editor") return member_refusal(403, "not_allowed");
  }
  if (p) {
    auto it = std::find_if(f.members.begin(), f.members.end(), [&](const Member& m) { return m.user == p->id; });
    if (it != f.members.end()) {
      // Only the owner may take out another admin.
      if (!self && it->role == "admin" && who != f.owner)
        return member_refusal(403, {{"error", "not_allowed"}, {"why", "full_access"}});
      // Copied first, as the erase destroys the string it points at.
      std::string gone = it->user;
      f.members.erase(it);
      moved_.push_back(gone);
      // Closes that user's open sockets in this film's room only; their doorbell stays, so the
      // ring below still reaches them.
      live_.to_rooms({{}, removed_code}, f.id, gone);
      return changed(f, who, {gone});
    }
  }
  auto inv = std::find_if(f.invites.begin(), f.invites.end(), [&](const Invite& i) { return i.email == a->email; });
  if (inv == f.invites.end()) return member_refusal(409, "no_member");
  f.invites.erase(inv);
  return changed(f, who, {});
}

// Changes the role of a member or of a waiting invite. An address that is neither gets
// "no_member".
Knob Members::set_role(Film& f, const std::string& who, const std::string& body) {
  auto a = asked_of(body);
  if (!a) return member_refusal(400, "bad_request");
  if (!a->role || !granted(*a->role)) return member_refusal(400, "bad_role");
  auto p = accounts_.person_by_email(a->email);
  if (p && p->id == f.owner) return member_refusal(409, "owner");
  if (p) {
    auto it = std::find_if(f.members.begin(), f.members.end(), [&](const Member& m) { return m.user == p->id; });
    if (it != f.members.end()) {
      // Both making someone an admin and lowering an admin are the owner's alone.
      if ((it->role == "admin" || *a->role == "admin") && who != f.owner)
        return member_refusal(403, {{"error", "not_allowed"}, {"why", "full_access"}});
      it->role = *a->role;
      moved_.push_back(it->user);
      return changed(f, who, {});
    }
  }
  auto inv = std::find_if(f.invites.begin(), f.invites.end(), [&](const Invite& i) { return i.email == a->email; });
  if (inv == f.invites.end()) return member_refusal(409, "no_member");
  if (*a->role == "admin" && who != f.owner) return member_refusal(403, {{"error", "not_allowed"}, {"why", "full_access"}});
  inv->role = *a->role;
  return changed(f, who, {});
}

// Answers none for a path that isn't its own. For "/v1/projects/f1/members/role" the rest is
// "f1/members/role", its slash is at 2, and so the id is "f1" and the tail "/members/role".
std::optional<Knob> Members::answer(const std::string& user, const Recorded& r) {
  if (r.path == "/v1/people") {
    if (r.method != "GET") return member_refusal(405, "method_not_allowed");
    return search(user, query_value(r.query, "q").value_or(""));
  }
  constexpr std::string_view films = "/v1/projects/";
  if (!r.path.starts_with(films)) return std::nullopt;
  const std::string_view rest = std::string_view(r.path).substr(films.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string id(rest.substr(0, slash));
  const std::string_view tail = rest.substr(slash);
  if (tail != "/people" && tail != "/members" && tail != "/members/remove" && tail != "/members/role")
    return std::nullopt;
  Knob out = film_answer(user, r, id, tail);
  // Outside the members' lock: the relay takes the store's, and its routes ask the members.
  std::vector<std::string> moved;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list under the lock, so each entry is announced once even when requests
    // overlap.
    moved.swap(moved_);
  }
  if (films_changed_)
    for (const std::string& person : moved) films_changed_(person);
  return out;
}

// Holds the lock from the checks to the answer, so `f` stays valid and nobody's role changes in
// between. The checks go in order: unknown film, not in it, wrong method.
Knob Members::film_answer(const std::string& user, const Recorded& r, const std::string& id, std::string_view tail) {
  const bool people = tail == "/people";
  std::lock_guard lock(mutex_);
  take_up_locked();
  Film* f = film_locked(id);
  if (!f) return member_refusal(404, "not_found");
  const bool in = f->owner == user ||
                  std::any_of(f->members.begin(), f->members.end(), [&](const Member& m) { return m.user == user; });
  if (!in) return member_refusal(403, "not_member");
  // "/people" is read with GET, "/members" takes GET and POST, and the remove and role paths take
  // POST alone.
  const bool allowed = people ? r.method == "GET"
                              : tail == "/members" ? r.method == "GET" || r.method == "POST" : r.method == "POST";
  if (!allowed) return member_refusal(405, "method_not_allowed");
  if (people) return film_people(*f, user);
  if (tail == "/members" && r.method == "GET") return list(*f, user);
  // Comes before the role check below, as viewers and editors may still take themselves out;
  // remove makes its own check for the rest.
  if (tail == "/members/remove") return remove(*f, user, r.body);
  // Inviting and changing access take full access.
  if (user != f->owner) {
    const auto it = std::find_if(f->members.begin(), f->members.end(), [&](const Member& m) { return m.user == user; });
    // The iterator is valid because `in` was true and the owner is excluded. Past these two lines
    // the asker is the owner or has neither lesser role.
    if (it->role == "viewer") return member_refusal(403, "view_only");
    if (it->role == "editor") return member_refusal(403, "not_allowed");
  }
  if (tail == "/members") return invite(*f, user, r.body);
  return set_role(*f, user, r.body);
}

}  // namespace quorvella_server

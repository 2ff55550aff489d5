/*
 * Produces the calls used to fuzz the page's commands, working from the table of rows that
 * describes each command's keys. malformed gives a fixed list for one command, at least 50 calls,
 * each breaking a well-typed payload in one known way; mutations gives random calls over many
 * commands, repeatable from a seed. The payloads both start from come from good_payload. The last
 * flag of a Call marks one that is expected to be refused; when it is false nothing is claimed
 * about the outcome.
 */
#include "tests/app/commands/fuzz.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace quorvella_test::fuzz {

namespace json = boost::json;
namespace commands = quorvella_app::commands;
using commands::Type;

namespace {

std::string text(const json::value& v) { return quorvella_base::json::write(v); }

// Types whose every refusal is the decoder's own (records have readers of their own).
bool plain(Type t) {
  // Array, record, header and any are left out, so a wrong value for one of those is sent without
  // being marked as a sure refusal.
  return t == Type::string || t == Type::integer || t == Type::number || t == Type::boolean || t == Type::strings ||
         t == Type::object;
}

// Values of every JSON type; a key refuses all but the ones of its own type.
std::vector<std::string> wrong_texts(Type t) {
  // Besides one or more of each JSON type, the list probes limits: 1e400 is beyond a double,
  // 18446744073709551616 is one more than the largest unsigned 64-bit integer,
  // -9223372036854775809 one less than the smallest signed one, and the last text is half of a
  // surrogate pair.
  std::vector<std::string> all = {"null", "0", "-1", "1.5", "true", "false", "\"s\"", "\"\"", "[]", "{}",
                                  "[\"a\",1]", "[null]", "{\"a\":1}", "1e400", "18446744073709551616",
                                  "-9223372036854775809", "1e308", "-0.0", "[[[[]]]]", "\"\\ud800\""};
  std::vector<std::string> out;
  for (const std::string& s : all) {
    auto v = quorvella_base::json::parse_strict(s);
    // Stays false for a text the strict reader refuses, so such a text is kept as wrong for every
    // type, even any.
    bool fits = false;
    if (v) {
      const json::value& x = v.value();
      switch (t) {
        case Type::string: fits = x.is_string(); break;
        case Type::integer: fits = x.is_int64() || x.is_uint64(); break;
        case Type::number: fits = x.is_number(); break;
        case Type::boolean: fits = x.is_bool(); break;
        // Only the empty array fits here; ["a",1] and [null] are arrays too, but hold something
        // other than strings.
        case Type::strings: fits = x.is_array() && x.get_array().empty(); break;
        case Type::object: fits = x.is_object(); break;
        case Type::any: fits = true; break;
        // Array, record and header keep the whole list, including values that may suit them;
        // plain() keeps those from being marked as refusals.
        default: fits = false;
      }
    }
    if (!fits) out.push_back(s);
  }
  return out;
}

// Leaves out the key's old value and puts the new one last, so the key occurs once. With
// {"a":1,"b":2}, key "a" and text 1e400 the result is {"b":2,"a":1e400}; with an empty base there
// is no comma.
std::string with(const json::object& base, std::string_view key, const std::string& value_text) {
  // Written by hand so that texts the strict reader refuses reach it as the page sent them.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : base) {
    if (k == key) continue;
    if (!first) out += ",";
    first = false;
    out += text(json::value(k)) + ":" + text(v);
  }
  if (!first) out += ",";
  out += text(json::value(key)) + ":" + value_text;
  return out + "}";
}

}  // namespace

json::value good(const commands::Key& key, const std::string& film) {
  switch (key.type) {
    // A name ending in "Id" is given the film's id, so that the call can get past the look-up of
    // the film.
    case Type::string: return key.name.ends_with("Id") ? json::value(film) : json::value("fuzz");
    case Type::integer: return 1;
    case Type::number: return 1.5;
    case Type::boolean: return false;
    case Type::strings: return json::array{};
    case Type::object: return json::object{};
    case Type::array: return json::array{};
    case Type::any: return nullptr;
    case Type::record: return json::object{};
    case Type::header: return json::value(film);
  }
  return nullptr;
}

// Optional keys are filled in as well, so that each key of the row can be removed or replaced in
// turn.
json::value good_payload(const commands::Row& row, const std::string& film) {
  json::object o;
  for (const auto& k : row.keys) o[k.name] = good(k, film);
  return o;
}

std::vector<Call> malformed(const commands::Row& row, const std::string& film) {
  std::vector<Call> out;
  const std::string name(row.name);
  // Must stay alive as long as `base`, which is a reference into it.
  const json::value base_value = good_payload(row, film);
  const json::object& base = base_value.get_object();
  auto add = [&](std::string t, bool refusal = false) { out.push_back(Call{name, std::move(t), false, {}, {}, refusal}); };
  bool huge_done = false;
  if (row.bytes) {
    // The byte commands: JSON instead of bytes, then headers missing, broken and huge.
    add(text(base_value));
    add("{}");
    using H = quorvella_app::platform::Headers;
    // In order: no headers, control characters, a value of 65,536 bytes, a name whose percent
    // codes give invalid UTF-8, the same bytes raw, and one header in two spellings with different
    // values.
    const std::vector<H> headers = {{},
                                    {{"x-project", "\x01\x02"}},
                                    {{"x-project", std::string(1 << 16, 'p')}},
                                    {{"x-project", film}, {"x-name", "%FF%FE"}},
                                    {{"x-project", film}, {"x-name", "\xff\xfe"}},
                                    {{"X-PROJECT", film}, {"x-project", "prj_other"}}};
    // Six header sets with three bodies make 18 calls, 20 with the two above; the loop after this
    // adds 30 more to reach 50.
    for (const H& h : headers) {
      for (const char* body : {"", "not a picture", "\x89PNG\r\n\x1a\n"}) out.push_back(Call{name, "", true, h, body, false});
    }
    while (out.size() < 50) out.push_back(Call{name, "", true, {{"x-bad", std::to_string(out.size())}}, "x", false});
    return out;
  }
  for (const auto& k : row.keys) {
    // Missing: a required key is refused; an optional one is absent.
    json::object without = base;
    without.erase(k.name);
    add(text(without), !k.optional);
    for (const std::string& w : wrong_texts(k.type)) {
      const bool refused_by_reader = !quorvella_base::json::parse_strict(w);
      // Marked as a refusal only if the text is valid JSON, so that the decoder is what has to
      // refuse it, and not for null on an optional key. For a required integer key, true is
      // marked.
      add(with(base, k.name, w), plain(k.type) && !refused_by_reader && !(k.optional && w == "null"));
    }
    if (k.type == Type::string) {
      if (!huge_done) {
        // One 16 MiB text per command: the first string key's.
        add(with(base, k.name, text(json::value(std::string(16 << 20, 'x')))));
        // Marks the call just added, so it has to follow that add directly.
        out.back().huge = true;
        huge_done = true;
      }
      // Raw bytes that are never valid UTF-8, then a surrogate encoded as UTF-8, a percent code
      // that JSON leaves as three characters, and a zero byte inside a string.
      add(with(base, k.name, "\"\xff\xfe\""));
      add(with(base, k.name, "\"\xed\xa0\x80\""));
      add(with(base, k.name, "\"%FF\""));
      add(with(base, k.name, "\"a\\u0000b\""));
    }
    if (k.type == Type::integer) add(with(base, k.name, "1.5"), true);
    // Whole in value but read as a double, so an integer key is expected to refuse it.
    if (k.type == Type::integer) add(with(base, k.name, "2.0"), true);
    // 100,000 levels deep: the strict reader stops at its depth limit.
    add(with(base, k.name, std::string(100000, '[') + std::string(100000, ']')));
    // Far shallower, to test the decoder rather than the depth limit. An array is wrong for each
    // plain type but strings, where no outcome is claimed.
    add(with(base, k.name, std::string(120, '[') + std::string(120, ']')), plain(k.type) && k.type != Type::strings);
  }
  // Whole payloads: not objects, duplicate keys, 10,000 extra keys, bytes.
  for (const char* t : {"[]", "\"text\"", "7", "null", "true", "[1,2,3]", "{\"a\":1,\"a\":2}", "", "{", "{}}"}) {
    const std::string s(t);
    const bool parses = static_cast<bool>(quorvella_base::json::parse_strict(s));
    bool has_required = false;
    for (const auto& k : row.keys) has_required = has_required || !k.optional;
    // A payload that parses still lacks the required keys, so it must be refused; a command
    // without required keys might accept it, and is not marked.
    add(s, parses && has_required);
  }
  {
    json::object wide = base;
    for (int i = 0; i < 10000; ++i) wide["extra" + std::to_string(i)] = i;
    add(text(wide));
    std::string dup = text(base_value);
    // Position 1 is just after the opening brace: {"a":1} becomes {"k":1,"k":2,"a":1}. For an
    // empty payload the comma is left out.
    dup.insert(1, "\"k\":1,\"k\":2" + std::string(base.empty() ? "" : ","));
    add(dup);
  }
  // A command that expects JSON keys is sent bytes instead; without keys there would be nothing to
  // miss, so the call is not made.
  if (!row.keys.empty()) out.push_back(Call{name, "", true, {{"x-project", film}}, "bytes", true});
  while (out.size() < 50) add(text(json::object{{"pad" + std::to_string(out.size()), out.size()}}), false);
  return out;
}

// The same seed, rows, film and n give the same calls. `rows` must not be empty, because pick
// takes a remainder by its size.
std::vector<Call> mutations(const std::vector<const commands::Row*>& rows, const std::string& film, std::uint64_t seed,
                            std::size_t n) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
  const std::vector<json::value> pool = {json::value(nullptr),
                                         json::value(0),
                                         json::value(-7),
                                         json::value(3.25),
                                         json::value(true),
                                         json::value(""),
                                         json::value("fuzz"),
                                         json::value("prj_none"),
                                         json::value(film),
                                         json::value(json::array{}),
                                         json::value(json::array{"a"}),
                                         json::value(json::object{}),
                                         json::value(std::int64_t{1} << 62),
                                         json::value(std::numeric_limits<std::uint64_t>::max()),
                                         json::value("\xff"),
                                         json::value("%FF")};
  std::vector<Call> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const commands::Row& row = *rows[pick(rows.size())];
    if (row.bytes) {
      // Byte commands have no JSON to change, so what varies is whether the film exists, about
      // half and half.
      out.push_back(Call{std::string(row.name), "", true, {{"x-project", pick(2) ? film : "prj_none"}}, "b", false});
      continue;
    }
    json::value v = good_payload(row, film);
    // One to three edits, applied on top of each other, so a later one can put back a key that an
    // earlier one removed.
    const std::size_t steps = 1 + pick(3);
    for (std::size_t s = 0; s < steps; ++s) {
      json::object& o = v.get_object();
      // Removes a key, gives it a value from the pool, adds an unknown key such as k42, or sets a
      // key to 0 to 23 random letters. For a command without keys only the unknown key has an
      // effect.
      switch (pick(4)) {
        case 0:
          if (!row.keys.empty()) o.erase(row.keys[pick(row.keys.size())].name);
          break;
        case 1:
          if (!row.keys.empty()) o[row.keys[pick(row.keys.size())].name] = pool[pick(pool.size())];
          break;
        case 2: o["k" + std::to_string(pick(100))] = pool[pick(pool.size())]; break;
        default: {
          std::string random(pick(24), 'a');
          for (char& c : random) c = static_cast<char>('a' + pick(26));
          if (!row.keys.empty()) o[row.keys[pick(row.keys.size())].name] = random;
        }
      }
    }
    // Not marked as a refusal, since random edits can also leave a payload the command accepts.
    out.push_back(Call{std::string(row.name), text(v), false, {}, {}, false});
  }
  return out;
}

// Set the variable to an earlier run's seed to get its calls again; otherwise the clock makes each
// run differ. A text that does not start with a number counts as 0.
std::uint64_t seed() {
  if (const char* s = std::getenv("QUORVELLA_FUZZ_SEED")) return std::strtoull(s, nullptr, 10);
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace quorvella_test::fuzz

#pragma once
// Malformed calls made from a command's keys: each key missing, null and of every wrong type,
// huge and broken strings, numbers no integer holds, deep and wide values, non-objects, bytes;
// then seeded mutations of good calls. Shared by app_tests and the ThreadSanitizer binary.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/command.hpp"
#include "app/platform/scheme.hpp"

namespace quorvella_test::fuzz {

struct Call {
  std::string command;
  // The page's text, as the bridge reads it (some are refused before any command sees them).
  std::string text;
  bool bytes = false;
  quorvella_app::platform::Headers headers;
  std::string body;
  bool refusal_expected = false;  // a decoder refusal: nothing may change
  bool huge = false;              // holds a 16 MiB text
};

// A value the key's type accepts; `film` for ids.
boost::json::value good(const quorvella_app::commands::Key& key, const std::string& film);
boost::json::value good_payload(const quorvella_app::commands::Row& row, const std::string& film);

// At least 50 malformed calls of one command.
std::vector<Call> malformed(const quorvella_app::commands::Row& row, const std::string& film);

// `n` seeded mutations of good calls of the given rows.
std::vector<Call> mutations(const std::vector<const quorvella_app::commands::Row*>& rows, const std::string& film,
                            std::uint64_t seed, std::size_t n);

// The seed of this run: QUORVELLA_FUZZ_SEED, else the clock's.
std::uint64_t seed();

}  // namespace quorvella_test::fuzz

/*
 * Answers update requests from files in the "updates" folder, reading them anew each time; a path
 * outside the prefix gets an empty optional, which leaves it to the caller.
 */
#include "server/updates.hpp"

#include <fstream>
#include <sstream>

namespace quorvella_server::updates {

namespace {

std::optional<std::string> read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<Knob> answer(const std::filesystem::path& folder, const Recorded& r) {
  constexpr std::string_view prefix = "/v1/updates/demo/";
  if (!r.path.starts_with(prefix)) return std::nullopt;
  if (r.method != "GET") return Knob::json(405, R"({"error":"method_not_allowed"})");
  const std::string name = r.path.substr(prefix.size());
  // One plain file name of the folder, nothing above it.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
    return Knob::json(404, R"({"error":"not_found"})");
  }
  const auto body = read(folder / "updates" / name);
  // A feed that isn't there is an ordinary state and answers 204, while any other file that can't
  // be opened is a 404.
  if (name == "latest.json") return body ? Knob::json(200, *body) : Knob::empty(204);
  if (!body) return Knob::json(404, R"({"error":"not_found"})");
  return Knob::text(200, *body, "application/octet-stream");
}

}  // namespace quorvella_server::updates

#pragma once
// Seeds of canvas nodes and notes as plain rows, beside the film seeds of fixture.hpp.

#include <optional>
#include <string>

#include "tests/core/repo/fixture.hpp"

namespace quorvella_test {

// A node with the given id; `image` only for cards.
struct NodeSeed {
  std::string kind = "group";
  std::optional<std::string> parent = std::nullopt;
  std::optional<std::string> image = std::nullopt;
  double z = 0;
  std::string data = "{}";
};
void node(const Repo& r, const std::string& id, const std::string& canvas, const NodeSeed& seed = {});

// A note with the given id: on the canvas unless `node` or `image` says otherwise (a note on a
// picture has no canvas).
struct NoteSeed {
  std::optional<std::string> canvas = std::nullopt;
  std::optional<std::string> node = std::nullopt;
  std::optional<std::string> image = std::nullopt;
  std::string text = "note";
  std::string author = "Ada";
  std::optional<std::string> author_id = std::nullopt;
  std::optional<std::string> parent = std::nullopt;
  std::string created_at = at(1);
  std::optional<std::string> done_at = std::nullopt;
};
void note(const Repo& r, const std::string& id, const std::string& project, const NoteSeed& seed);

}  // namespace quorvella_test

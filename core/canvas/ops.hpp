#pragma once
// The operations a canvas batch is made of, and how a batch is read from the page.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_fwd.hpp"
#include "core/canvas/model.hpp"

namespace quorvella_core::canvas::ops {

// Absent: leave the field; none: clear it; a text: set it.
using Change = std::optional<std::optional<std::string>>;

struct NewNode {
  std::string id;
  model::NodeKind kind = model::NodeKind::card;
  std::optional<std::string> parent_id;
  std::optional<std::string> image_id;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  double z = 0;
  std::optional<std::string> name;
  bool folded = false;
  boost::json::value data = boost::json::object();
};

struct NodePatch {
  Change parent_id;
  Change image_id;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> w;
  std::optional<double> h;
  std::optional<double> z;
  Change name;
  std::optional<bool> folded;
  // Null counts as not given: data is replaced, never cleared.
  std::optional<boost::json::value> data;
};

struct NewNote {
  std::string id;
  std::optional<std::string> node_id;
  std::optional<std::string> image_id;
  double x = 0;
  double y = 0;
  std::string text;
  std::optional<std::string> author;
  std::optional<std::string> author_id;
  std::optional<std::string> created_at;
  std::optional<std::string> done_at;
};

struct NotePatch {
  Change node_id;
  Change image_id;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> text;
  // True marks it done (an earlier time kept), false opens it again.
  std::optional<bool> done;
};

struct Create {
  NewNode node;
};
struct Update {
  std::string id;
  NodePatch set;
};
struct Delete {
  std::string id;
};
struct NoteCreate {
  NewNote note;
};
struct NoteUpdate {
  std::string id;
  NotePatch set;
};
struct NoteDelete {
  std::string id;
};

using CanvasOp = std::variant<Create, Update, Delete, NoteCreate, NoteUpdate, NoteDelete>;

// The id the operation names: the new node's or note's, or the one it changes.
const std::string& id_of(const CanvasOp& op);

// A batch as the page sends it; the reader's message on the first element that can't be read.
quorvella_base::json::Read<std::vector<CanvasOp>> read(const boost::json::value& ops);
// The `ops` member of the command's arguments ("command canvas_apply missing required key ops"
// without it).
quorvella_base::json::Read<std::vector<CanvasOp>> from_args(const boost::json::object& args);

}  // namespace quorvella_core::canvas::ops

namespace quorvella_base::json {
// One element of a batch, so a list of them reads like any other list argument.
template <>
struct Decode<quorvella_core::canvas::ops::CanvasOp> {
  static Read<quorvella_core::canvas::ops::CanvasOp> read(const boost::json::value& v);
};
}  // namespace quorvella_base::json

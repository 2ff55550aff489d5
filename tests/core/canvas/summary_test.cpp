// The canvas tree: children that count, shots with covers and lengths, group names, anchors.
#include "core/canvas/summary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace model = quorvella_core::canvas::model;
using model::CanvasNode;
using model::NodeKind;
using quorvella_core::canvas::summary::Tree;

// The defaults let a row of the table stop after the last field it needs.
struct NodeSpec {
  std::string id;
  NodeKind kind;
  std::optional<std::string> parent = std::nullopt;
  std::optional<std::string> image = std::nullopt;
  std::string data = "{}";
  std::optional<std::string> name = std::nullopt;
};

// Keeps the order of the list, which the tests rely on both for numbering shots and for picking
// nodes by index. Fields not named here keep the defaults of CanvasNode.
std::vector<CanvasNode> nodes(std::initializer_list<NodeSpec> seeds) {
  std::vector<CanvasNode> out;
  for (const NodeSpec& s : seeds) {
    CanvasNode n;
    n.id = s.id;
    n.kind = s.kind;
    n.parent_id = s.parent;
    n.image_id = s.image;
    n.data = s.data;
    n.name = s.name;
    out.push_back(std::move(n));
  }
  return out;
}

// Only the id is filled in, which is enough to make a picture visible to the tree. An id left out
// of this list stands for a hidden picture.
std::vector<quorvella_core::models::Image> pictures(std::initializer_list<std::string> ids) {
  std::vector<quorvella_core::models::Image> out;
  for (const std::string& id : ids) {
    quorvella_core::models::Image i;
    i.id = id;
    out.push_back(std::move(i));
  }
  return out;
}

// Copies each view into the result, so the string outlives the views it was built from.
std::string joined(const std::vector<std::string_view>& list) {
  std::string out;
  for (std::string_view s : list) out += (out.empty() ? "" : ",") + std::string(s);
  return out;
}

constexpr NodeKind card = NodeKind::card;
constexpr NodeKind group = NodeKind::group;
constexpr NodeKind shots = NodeKind::shots;
constexpr NodeKind shot = NodeKind::shot;

// "hid" is a picture the document doesn't show.
const std::vector<CanvasNode> canvas = nodes({
    {"loose1", card, {}, "p1"},
    {"gone", card, {}, "hid"},
    {"S", shots},
    {"wide", shot, "S", {}, R"({"duration":2500})", " Wide "},
    {"w1", card, "wide", "p1"},
    {"frac", shot, "S", {}, R"({"duration":2500.5})", "   "},
    {"neg", shot, "S", {}, R"({"duration":-1,"cover":"n2"})"},
    {"n1", card, "neg", "hid"},
    {"n2", card, "neg", "hid"},
    {"n3", card, "neg", "p2"},
    {"text", shot, "S", {}, R"({"duration":"2500","cover":"w1"})"},
    {"t1", card, "text", "p3"},
    {"zero", shot, "S", {}, R"({"duration":0,"cover":"z2"})"},
    {"z1", card, "zero", "p1"},
    {"z2", card, "zero", "p2"},
    {"bare", shot, "S", {}, "not json"},
    {"g", group, {}, {}, "{}", "  "},
    {"g1", card, "g", "p2"},
    {"g2", card, "g", "p2"},
    {"props", group, "g", {}, "{}", " Props "},
    {"loose2", card, {}, "p3"},
    {"S2", shots},
    {"other", shot, "S2"},
});

// Six entries for the six shots of the first strip; the shot of S2 is not among them. A duration
// counts only as a whole, non-negative number of milliseconds, so 2500 gives 2.5 seconds and 0
// stays 0, while anything else falls back to 3.
TEST(CanvasTree, ShotsGiveTheirNameCoverCardsAndSeconds) {
  // p1 is given twice, and the shots showing it must still count one card for each card node.
  const auto images = pictures({"p1", "p2", "p3", "p1"});
  const Tree tree(canvas, images);
  const struct {
    std::optional<std::string> name;
    std::optional<std::string> cover;
    std::size_t cards;
    double seconds;
  } expected[] = {
      {"Wide", "p1", 1, 2.5},          // a whole number of milliseconds
      {std::nullopt, std::nullopt, 0, 3},  // fractional; a name of spaces is none
      {std::nullopt, "p2", 1, 3},      // negative; the named cover is hidden
      {std::nullopt, "p3", 1, 3},      // a string; the cover is another shot's card
      {std::nullopt, "p2", 2, 0},      // zero; the cover names the second card
      {std::nullopt, std::nullopt, 0, 3},  // data that isn't JSON
  };
  const auto got = tree.shots();
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, expected[i].name);
    // Copied into a string so that it compares with the expected optional.
    EXPECT_EQ(got[i].cover ? std::optional<std::string>(*got[i].cover) : std::nullopt, expected[i].cover);
    EXPECT_EQ(got[i].cards, expected[i].cards);
    EXPECT_DOUBLE_EQ(got[i].seconds, expected[i].seconds);
  }
}

TEST(CanvasTree, ChildrenCountOnlyCardsOfVisiblePictures) {
  const auto images = pictures({"p1", "p2", "p3"});
  const Tree tree(canvas, images);
  std::string top;
  for (const CanvasNode* n : tree.children(std::nullopt)) top += (top.empty() ? "" : ",") + n->id;
  // "gone" is missing because its picture isn't visible, and "props" because it sits inside g.
  // Strips and groups are listed even without visible cards.
  EXPECT_EQ(top, "loose1,S,g,loose2,S2");
  EXPECT_EQ(joined(tree.cards(std::nullopt)), "p1,p3");
  // Cards are counted, not pictures: two cards of p2 give it twice.
  EXPECT_EQ(joined(tree.cards("g")), "p2,p2");
  EXPECT_TRUE(tree.cards("nothing").empty());
  // Index 16 is g, whose name is only spaces, and 19 is props. A row added above them in the table
  // shifts both.
  EXPECT_EQ(Tree::name(canvas[16], "Group"), "Group");
  EXPECT_EQ(Tree::name(canvas[19], "Group"), "Props");
}

// An image wins over a node, then the kind of the node decides: a strip, a numbered shot or a
// group by name. Cards, unknown nodes and notes without a node fall back to "canvas".
TEST(CanvasTree, AnchorsSayWhereANoteIsPinned) {
  const auto images = pictures({"p1", "p2", "p3"});
  const Tree tree(canvas, images);
  const Tree empty({}, {});
  const struct {
    std::optional<std::string> node;
    std::optional<std::string> image;
    std::string on;
  } cases[] = {
      {"wide", "p9", "image p9"}, {"S", {}, "Shots"},         {"frac", {}, "Shot 2"},
      {"other", {}, "Shot 1"},    {"g", {}, "group Group"},   {"props", {}, "group Props"},
      {"w1", {}, "canvas"},       {"deleted", {}, "canvas"},  {{}, {}, "canvas"},
  };
  for (const auto& c : cases) {
    model::Note n;
    n.node_id = c.node;
    n.image_id = c.image;
    EXPECT_EQ(tree.anchor(n), c.on) << c.on;
    // Image anchors are left out because they need no tree. Node anchors do, and in an empty tree
    // each of them becomes "canvas".
    if (!c.image) {
      EXPECT_EQ(empty.anchor(n), "canvas");
    }
  }
  EXPECT_TRUE(empty.shots().empty());
  EXPECT_TRUE(empty.cards(std::nullopt).empty());
}

}  // namespace

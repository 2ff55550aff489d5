// A canvas's view state and this computer's cameras.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/canvas/write.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace json = quorvella_base::json;
namespace write = quorvella_core::canvas::write;
using quorvella_test::refusal;

class CanvasState : public quorvella_test::Repo {
 protected:
  CanvasState() : f(film()), cnv(canvas(f.id, f.s01)) {}
  // The state has to be valid JSON, since the parse result is unwrapped unchecked. An empty
  // canvas_id stands for the fixture's own canvas.
  std::string save(const std::string& state, const std::string& canvas_id = "") {
    auto r = write::canvas_set_state(db(), f.id, canvas_id.empty() ? cnv : canvas_id, json::parse_strict(state).value());
    return r ? "ok" : refusal(r.error());
  }
  // "-" means that no row exists, which differs from a stored "{}".
  std::string row() const {
    return q(fmt::format("SELECT IFNULL((SELECT state_json FROM canvas_views WHERE canvas_id = '{}'), '-')", cnv));
  }
  // Cameras live in settings under a key made of a person and a canvas. Nobody is signed in, so
  // the person part is "local".
  std::string camera(const std::string& canvas_id = "") const {
    return q(fmt::format("SELECT IFNULL((SELECT value FROM settings WHERE key = 'canvas_camera:local:{}'), '-')",
                         canvas_id.empty() ? cnv : canvas_id));
  }
  quorvella_test::Film f;
  std::string cnv;
};

// One call carries two things: "view" goes to settings and the other keys to canvas_views. A call
// with only a view makes no row there, while an empty object does.
TEST_F(CanvasState, TheCameraStaysHereAndTheRestMerges) {
  EXPECT_EQ(save(R"({"view":{"z":1,"x":2}})"), "ok");
  EXPECT_EQ(camera(), R"({"x":2,"z":1})");
  EXPECT_EQ(row(), "-");
  EXPECT_EQ(save("{}"), "ok");
  EXPECT_EQ(row(), "{}");
  EXPECT_EQ(save(R"({"a":{"b":1},"c":2})"), "ok");
  // The merge is one level deep: "a" is replaced whole, so {"b":1} is gone. A null removes its
  // key, and a null view removes the camera.
  EXPECT_EQ(save(R"({"a":{"d":1},"c":null,"view":null})"), "ok");
  EXPECT_EQ(row(), R"({"a":{"d":1}})");
  EXPECT_EQ(camera(), "-");
  EXPECT_EQ(save("[]"), "View state must be an object");

  // 16384 bytes pass; one more is refused and the camera of the same call is not kept.
  const std::size_t pad = 16384 - std::string(R"({"a":{"d":1},"p":""})").size();
  // The limit applies to the merged state. "a" is still stored, so its 20 bytes of wrapping count
  // and pad is 16364.
  EXPECT_EQ(save(fmt::format(R"({{"p":"{}"}})", std::string(pad, 'x'))), "ok");
  EXPECT_EQ(save(fmt::format(R"({{"p":"{}","view":1}})", std::string(pad + 1, 'x'))), "View state is too big");
  EXPECT_EQ(camera(), "-");
  // The camera is not part of the stored state: its size is not the state's.
  EXPECT_EQ(save(fmt::format(R"({{"view":"{}"}})", std::string(16383, 'x'))), "ok");
  // The 16383 letters and the two quotes of the JSON string.
  EXPECT_EQ(camera().size(), 16385u);
}

TEST_F(CanvasState, AViewerKeepsCamerasOfCanvasesNeverMadeHere) {
  // A canvas id is "cnv_" followed by the folder id, so it can be written down before any canvas
  // row exists.
  const std::string never = "cnv_" + folder(f.id, "scene", "S02");
  EXPECT_EQ(save(R"({"view":1})", never), "That canvas is gone");
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'viewer' WHERE id = '{}'", f.id));
  // For a viewer the camera is kept and "a" is dropped without a refusal; the last check finds no
  // canvas_views row at all.
  EXPECT_EQ(save(R"({"view":1,"a":1})", never), "ok");
  EXPECT_EQ(camera(never), "1");
  EXPECT_EQ(save(R"({"view":1})", "cnv_" + f.id), "ok");
  const auto other = film("Other");
  EXPECT_EQ(save(R"({"view":1})", "cnv_" + other.s01), "ok");
  // The scene exists, but the id lacks the canvas prefix.
  EXPECT_EQ(save(R"({"view":1})", "scn_" + other.s01), "That canvas is gone");
  EXPECT_EQ(q("SELECT COUNT(*) FROM canvas_views"), "0");
}

TEST_F(CanvasState, CamerasMoveToAnotherPersonLiterally) {
  // "_" and "%" are wildcards in LIKE. Matched as a pattern, a_b would also take axb, so that row
  // is the one to watch.
  sql("INSERT INTO settings (key, value) VALUES ('canvas_camera:a_b:c1', '1'), ('canvas_camera:a_b:c2', '2'), "
      "('canvas_camera:axb:c1', '3'), ('canvas_camera:u:c2', '9'), ('canvas_camera:a%:c1', '4')");
  auto move = [&](const std::string& from, const std::string& to) {
    auto r = db().atomic([&](quorvella_core::db::Tx& tx) { return write::move_cameras(tx.connection(), from, to); });
    ASSERT_TRUE(r);
  };
  // c1 moves over. For c2 the target already has 9, which wins, and the moved person's 2 is
  // dropped.
  move("a_b", "u");
  EXPECT_EQ(q("SELECT key || '=' || value FROM settings WHERE key LIKE 'canvas_camera:%' ORDER BY key"),
            "canvas_camera:a%:c1=4,canvas_camera:axb:c1=3,canvas_camera:u:c1=1,canvas_camera:u:c2=9");
  // Moving to the same person must not treat the rows as their own duplicates and delete them.
  move("u", "u");
  EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE key LIKE 'canvas_camera:u:%'"), "2");
}

}  // namespace

/*
 * Compares the asset table built into the program with the files under ui/dist, in both
 * directions. Table entries are unpacked with zlib and matched byte for byte against the file at
 * the same relative path, and the two sets of paths must then be equal. A missing file and a stale
 * entry therefore both fail.
 */
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/assets/assets.hpp"
#include "tests/support/paths.hpp"

namespace fs = std::filesystem;
using quorvella_app::assets::Asset;
using quorvella_app::assets::table;

namespace {

std::string inflated(const Asset& a) {
  std::string out(a.size, '\0');
  // Goes in as the buffer's capacity and comes out as the number of bytes written, which the
  // resize below applies.
  uLongf length = static_cast<uLongf>(out.size());
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &length, a.compressed.data(),
                      static_cast<uLong>(a.compressed.size()));
  EXPECT_EQ(rc, Z_OK) << a.path;
  out.resize(length);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The table is ui/dist as the build left it: every file once, whole, with its content type.
TEST(AssetTable, HoldsEveryFileOfTheBuiltPage) {
  fs::path dist = fs::path(quorvella_test::paths::source_dir) / "ui" / "dist";
  std::set<std::string> on_disk;
  // Paths are relative with forward slashes, such as index.html, to match the table's.
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert(fs::relative(e.path(), dist).generic_string());

  std::set<std::string> packed;
  for (const Asset& a : table()) {
    packed.insert(std::string(a.path));
    EXPECT_EQ(inflated(a), slurp(dist / a.path)) << a.path;
  }
  EXPECT_EQ(packed, on_disk);

  auto index = std::ranges::find(table(), std::string_view("index.html"), &Asset::path);
  ASSERT_NE(index, table().end());
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(inflated(*index).find("<title>Quorvella</title>"), std::string::npos);
  EXPECT_TRUE(std::ranges::any_of(table(), [](const Asset& a) {
    return a.path.ends_with(".js") && a.content_type == "text/javascript; charset=utf-8";
  }));
}

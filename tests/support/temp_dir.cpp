/*
 * Has mkdtemp make a folder with a unique name, and removes it through an error code, so the
 * destructor doesn't throw on failure.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quorvella_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvella-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvella_test

#pragma once
// Runs outside tools that make fixtures or give reference answers.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvella_test {

struct CommandResult {
  int status = -1;  // the exit status; -1 when the command could not run
  std::string out;  // what it wrote to standard output
};

// Runs `args` (the program first) without a shell; standard error passes through.
CommandResult run(const std::vector<std::string>& args);

// The whole file, or "" when it can't be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The names in a folder in byte order; none when the folder is missing.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quorvella_test

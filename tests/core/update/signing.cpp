#include "tests/core/update/signing.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/base64.hpp"

namespace quorvella_test::update {

namespace fs = std::filesystem;

namespace {
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("couldn't run " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) throw std::runtime_error("failed: " + command);
  return out;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& file, std::string_view text, int mode) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
}

Keys make_keys(const fs::path& dir) {
  fs::create_directories(dir);
  Keys k{dir / "k.pub", dir / "k.sec", {}};
  run("minisign -G -f -W -p " + quoted(k.pub) + " -s " + quoted(k.sec) + " >/dev/null 2>&1");
  k.key = quorvella_base::base64(read_text(k.pub));
  return k;
}

std::string sign_file(const Keys& keys, const fs::path& file, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + quoted(keys.sec) + " -m " + quoted(file) +
      " -x " + quoted(sig) + " >/dev/null 2>&1");
  return read_text(sig);
}

std::string sign(const Keys& keys, std::string_view message, bool legacy, std::string_view trusted) {
  static int n = 0;
  const fs::path file = keys.pub.parent_path() / ("message-" + std::to_string(++n));
  write_text(file, message);
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + quoted(keys.sec) + " -m " + quoted(file) +
      " -x " + quoted(sig) + " -t " + quoted(std::string(trusted)) + " >/dev/null 2>&1");
  return read_text(sig);
}

Files version_files(std::string_view version) {
  const std::string v(version);
  return {{"quorvella", "#!/bin/sh\necho " + v + "\n"},
          {"quorvella-pi-host", "host " + v + "\n"},
          {"quorvella-heic", "heic " + v + "\n"},
          {"share/notes.txt", "notes of " + v + "\n"}};
}

std::string make_archive(const fs::path& dir, std::string_view version, const Files& files) {
  const fs::path stage = dir / ("stage-" + std::string(version));
  fs::remove_all(stage);
  const fs::path top = stage / std::string(version);
  fs::create_directories(top);
  ::chmod(stage.c_str(), 0755);
  ::chmod(top.c_str(), 0755);
  for (const auto& [name, text] : files) {
    fs::create_directories((top / name).parent_path());
    ::chmod((top / name).parent_path().c_str(), 0755);
    write_text(top / name, text, name == "quorvella" ? 0755 : 0644);
  }
  const fs::path out = dir / (std::string(version) + ".tar.gz");
  run("tar -czf " + quoted(out) + " -C " + quoted(stage) + " " + quoted(std::string(version)));
  return read_text(out);
}

}  // namespace quorvella_test::update

/*
 * Runs the minisign and tar tools through the shell to make keys, signatures and version archives
 * for tests. The tool calls go through run, which throws when the command fails, so a helper that
 * returns has seen its tool succeed. Paths pass through q on their way into a command line, and
 * results come back by reading the files the tools wrote. make_keys has to come before signing,
 * because the Keys it returns name the secret key and the folder where sign puts its message
 * files.
 */
#include "tests/core/update/signing.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/base64.hpp"

extern char** environ;

namespace quorvella_test::update {

namespace fs = std::filesystem;

namespace {
// Wraps the text in single quotes, inside which sh treats nothing but the quote itself as special.
// Each inner quote closes the string, adds an escaped quote and opens it again, so it's becomes
// 'it'\''s'.
std::string q(const fs::path& path) {
  const std::string text = path.string();
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

// posix_spawn rather than popen: a fork of a sanitized test process copies its huge mappings.
std::string run(const std::string& command) {
  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copy that dup2 puts on
  // descriptor 1 doesn't carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("couldn't run " + command);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("couldn't run " + command);
  }
  std::string text;
  char buf[4096];
  // End of file comes only once the write ends are closed, the parent's included. Draining before
  // waitpid matters: a child with more output than the pipe holds would block while the parent
  // waited for it.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + command);
  return text;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& file, std::string_view text, int mode) {
  // The temporary stream is flushed and closed at the end of this statement. The chmod after it
  // sets the exact mode, whatever the umask left.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
}

Keys make_keys(const fs::path& dir) {
  fs::create_directories(dir);
  Keys k{dir / "k.pub", dir / "k.sec", {}};
  run("minisign -G -f -W -p " + q(k.pub) + " -s " + q(k.sec) + " >/dev/null 2>&1");
  k.key = quorvella_base::base64(read_text(k.pub));
  return k;
}

std::string sign_file(const Keys& keys, const fs::path& file, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + q(keys.sec) + " -m " + q(file) +
      " -x " + q(sig) + " >/dev/null 2>&1");
  return read_text(sig);
}

std::string sign(const Keys& keys, std::string_view message, bool legacy, std::string_view trusted) {
  // Counts over the whole process, so each call signs a new file and no earlier message or
  // signature is overwritten.
  static int n = 0;
  const fs::path file = keys.pub.parent_path() / ("message-" + std::to_string(++n));
  write_text(file, message);
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + q(keys.sec) + " -m " + q(file) +
      " -x " + q(sig) + " -t " + q(std::string(trusted)) + " >/dev/null 2>&1");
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
  // Files left from an earlier call with the same version would otherwise end up in the new
  // archive.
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
  // With -C the stored names start at the version's folder, as in 1.2.0/share/notes.txt, and not
  // at the stage path.
  run("tar -czf " + q(out) + " -C " + q(stage) + " " + q(std::string(version)));
  return read_text(out);
}

}  // namespace quorvella_test::update

#pragma once
// Keys and signatures made at test time with the `minisign` tool, and version archives made with
// `tar`, so the judge and the installer meet what the real tools write.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quorvella_test::update {

struct Keys {
  std::filesystem::path pub;
  std::filesystem::path sec;
  std::string key;  // the Base64 of the public-key file, as the program carries it
};

// A new key pair without a password, in `dir`.
Keys make_keys(const std::filesystem::path& dir);

// The text of a minisign signature file over `message`; `legacy` signs the message itself
// rather than its BLAKE2b-512 digest.
std::string sign(const Keys& keys, std::string_view message, bool legacy = false, std::string_view trusted = "t");
std::string sign_file(const Keys& keys, const std::filesystem::path& file, bool legacy = false);

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, std::string_view text, int mode = 0644);

// A version's files: name (under the version's folder) to content; "quorvella" is a script that
// prints the version.
using Files = std::map<std::string, std::string>;
Files version_files(std::string_view version);
// A gzip tar of `version`'s folder holding `files` (modes 0755 for "quorvella", else 0644).
std::string make_archive(const std::filesystem::path& dir, std::string_view version, const Files& files);

// Runs a shell command; its standard output, or throws when it fails.
std::string run(const std::string& command);

}  // namespace quorvella_test::update

#pragma once
// The films' media and the object store beside the API on the same port.
//
// Blobs are kept once by their BLAKE3 hash (in memory, or as "blobs/{hash}" of the server's
// folder). Each film names its files by item, (hash, size) or rel, each naming one blob.
// POST /v1/blobs/view-urls {"items": [{"hash", "size"} | {"rel"}], "project"} answers
// {"items": [{"url", "blob", "bytes", "mime"} | {"missing": true}]} in the same order, for the
// film's people only. A url is a presigned GET of "/o/{blob}" that carries its address id and
// expiry and an HMAC-SHA-256 of method, path, id and expiry under the server's key: an expired
// or altered one answers 403. "bytes=a-b" answers 206, anything else 200 with the whole blob.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/server.hpp"

namespace quorvella_server {

class Blobs {
 public:
  // None: blobs in memory.
  void open(std::optional<std::filesystem::path> folder, std::string key, Clock clock);
  void set_base(std::string base) { base_ = std::move(base); }
  // Whether the user may read the film's media.
  void admit(std::function<bool(const std::string& user, const std::string& project)> admits) {
    admits_ = std::move(admits);
  }

  // Keeps the bytes once; answers their hash.
  std::string put(std::string_view bytes);
  // The film's file (hash, size) or (rel) is the blob `blob`, of that type.
  void add_item(const std::string& project, const std::string& hash, const std::string& size, const std::string& blob,
                std::string mime);
  void add_file(const std::string& project, const std::string& rel, const std::string& blob, std::string mime);
  // Knobs of the addresses handed out for one item from now on.
  void knobs(const std::string& project, const std::string& item, AddressKnobs knobs);

  // None: not these routes.
  std::optional<Knob> view_urls(const std::string& user, const Recorded& r);
  std::optional<Knob> object(const Recorded& r);

  // Gets of "/o/" answered so far.
  std::size_t gets() const;

 private:
  struct Item {
    std::string blob;
    std::string mime;
  };
  struct Address {
    std::string item;  // "project|key"
    AddressKnobs knobs;
    bool used = false;
  };
  std::string sign(std::string_view text) const;
  std::optional<std::string> bytes_of(const std::string& blob, std::uint64_t from, std::uint64_t to,
                                      std::uint64_t& total) const;

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
  std::string key_;
  Clock clock_;
  std::string base_;
  std::function<bool(const std::string&, const std::string&)> admits_;
  std::map<std::string, std::shared_ptr<const std::string>> memory_;  // blob → bytes
  std::map<std::string, std::uint64_t> sizes_;
  std::map<std::string, Item> items_;  // "project|hash|size" or "project|rel:path"
  std::map<std::string, AddressKnobs> knobs_;
  std::map<std::string, Address> addresses_;
  std::uint64_t next_address_ = 0;
  std::size_t gets_ = 0;
};

}  // namespace quorvella_server

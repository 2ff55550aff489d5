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
//
// Saving, for a film's writers (owner, admin, editor):
// POST /v1/blobs/upload-urls {"items": [{"bytes", "hash", "mime", "of"?: {"hash", "size"},
// "rel"?}], "project"} answers per item {"have": true} when the film holds that file with those
// bytes, {"later": reason} when told to, else a new save {"save", "url"} (one PUT, up to 16 MiB)
// or {"save", "parts": [{"n", "url"}]} (8 MiB parts, at most 10,000). A request of more than 100
// items, 10,000 addresses in all or a file past 10,000 parts is refused whole with 413
// {"error": "too_large", "most_bytes", "most_items", "most_parts"}; a PUT longer than its part
// (or than 16 MiB for one PUT) answers 400. {"save", "parts"?: [n]} asks again for a
// save's addresses: the parts listed, or its one address. A presigned PUT of "/o/up/{save}/{n}"
// (n 0 for the one PUT) keeps the body and answers its BLAKE3 in quotes as the entity tag.
// POST /v1/blobs/commit {"parts": [{"etag", "n"}], "save"} joins the parts in order (each tag
// checked) and answers 200 when their BLAKE3 is the file's hash, 422 when it isn't.
// POST /v1/blobs/check {"hashes", "project"} answers {"have": [the hashes the film holds]}.
// Saves and the films' files (however they were added) are kept in the store, the parts' bytes in
// "saves/" of the folder, so a server with a folder serves them again after a restart.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/errors.hpp"

#include "server/server.hpp"

namespace quorvella_server {

class Store;

// How the store answers the next PUT of a film file (of part `n`, or any part when none).
struct PutKnob {
  enum class Tag { blake3, none, control };
  std::optional<std::uint64_t> n;
  int status = 0;  // 0: the body is kept and answered 200
  Tag tag = Tag::blake3;
  bool hang = false;  // no answer at all
};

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
  // Reads the saves and files the store kept; the store must outlive this.
  quorvella_base::Outcome<void, std::string> attach(Store& store);
  // Whether the user may add the film's media.
  void writes(std::function<bool(const std::string& user, const std::string& project)> writes) {
    writes_ = std::move(writes);
  }
  // Knobs of the saving routes: the film file whose new saves answer {"later": reason}; the
  // PUTs of a film file ("hash|size" or "rel:" and the path), one knob a PUT; the next `n`
  // commits of that file answer 202.
  void later(const std::string& project, const std::string& hash, std::string reason);
  void put_knobs(const std::string& project, const std::string& item, std::vector<PutKnob> knobs);
  void pending(const std::string& project, const std::string& item, int n);
  // The film's file as the store holds it: its blob, or none.
  std::optional<std::string> held(const std::string& project, const std::string& item) const;
  // PUTs of "/o/up/" answered so far, and saves begun.
  std::size_t puts() const;
  std::size_t saves() const;

  // One item's answer as view-urls gives it ({"url", …} or {"missing": true}) for someone who may
  // read the film; none for anyone else. `item` is "hash|size" or "rel:" and the path.
  std::optional<boost::json::object> view(const std::string& user, const std::string& project, const std::string& item);

  // None: not these routes.
  std::optional<Knob> view_urls(const std::string& user, const Recorded& r);
  std::optional<Knob> object(const Recorded& r);
  std::optional<Knob> saving(const std::string& user, const Recorded& r);

  // Gets of "/o/" answered so far; the GET addresses kept (expired ones are dropped now and then).
  std::size_t gets() const;
  std::size_t addresses_kept() const;

 private:
  struct Item {
    std::string blob;
    std::string mime;
  };
  struct Address {
    std::string item;  // "project|key"
    AddressKnobs knobs;
    bool used = false;
    std::int64_t expires = 0;  // Unix seconds
  };
  struct Save {
    std::string project;
    std::string item;  // "hash|size" or "rel:" and the path
    std::string hash;
    std::uint64_t bytes = 0;
    std::string mime;
    bool whole = true;  // one PUT; else parts
    std::map<std::uint64_t, std::string> tags;  // part → entity tag of the kept bytes
  };
  std::string sign(std::string_view text) const;
  // A fresh presigned address of the film's file, or "missing".
  boost::json::object view_locked(const std::string& project, const std::string& key);
  std::string address(const std::string& method, const std::string& path);
  // Drops the expired GET addresses now and then.
  void prune_locked();
  boost::json::object addresses_of(const std::string& id, const Save& save, const std::vector<std::uint64_t>& parts);
  Knob new_saves(const std::string& user, const std::string& project, const boost::json::array& items);
  Knob ask_again(const std::string& user, const std::string& id, const boost::json::value* parts);
  Knob commit(const std::string& user, const boost::json::object& body);
  Knob check(const std::string& user, const boost::json::object& body);
  Knob upload(const Recorded& r, const std::string& id, std::uint64_t n);
  // The part's bytes, kept in memory or in "saves/" of the folder.
  bool keep_part(const std::string& id, std::uint64_t n, std::string_view bytes);
  std::optional<std::string> part_bytes(const std::string& id, std::uint64_t n) const;
  void drop_save_locked(const std::string& id);
  void keep_locked();
  bool holds_locked(const std::string& project, const std::string& hash) const;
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
  std::size_t kept_after_sweep_ = 0;
  std::size_t gets_ = 0;
  Store* store_ = nullptr;
  std::function<bool(const std::string&, const std::string&)> writes_;
  std::map<std::string, Save> saves_;
  std::map<std::string, std::string> parts_memory_;  // "save/n" → bytes
  std::map<std::string, std::string> later_;          // "project|hash" → reason
  std::map<std::string, std::vector<PutKnob>> put_knobs_;
  std::map<std::string, int> pending_;
  std::uint64_t next_save_ = 0;
  std::size_t puts_ = 0;
  std::size_t saves_begun_ = 0;
};

}  // namespace quorvella_server

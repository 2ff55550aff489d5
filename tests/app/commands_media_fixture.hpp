#pragma once
// The library, picture, upload, document and Brief commands through the real dispatcher on a real
// core: a film with a second scene, an asset with two variants, a liked picture with cards on
// two canvases, pictures made with libvips and a document in the library.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "tests/app/commands/fixture.hpp"

namespace quorvella_test {

// Where `got` departs from `shape`, or "" when it fits. A shape is a type name ("string",
// "integer", "boolean", "null", "object", "array", or several joined by "|"), an object of
// shapes (its keys exactly), or a one-element array: the shape of every element of a list that
// must not be empty.
std::string misfit(const boost::json::value& got, const boost::json::value& shape, const std::string& at = "");

class MediaCommands : public Commands {
 public:
  MediaCommands();

  // The outbox's last sequence number, and the origins written after it, distinct, sorted.
  std::int64_t outbox_mark() const;
  std::string origins_since(std::int64_t mark) const;
  // A PNG of that grey (and of a width of its own), written under the test folder.
  std::string png_file(const std::string& name, int grey) const;
  std::string png(int grey) const;

  Film f;
  std::string s02;
  std::string r;
  std::string liked;  // liked, with a card on the film's canvas and two on S01's
  std::string other;  // another picture of the run
  std::string asset;
  std::string v1, v2;  // the asset's variants, in order
  std::string doc;     // a text document in the library
  std::string doc_path;
};

}  // namespace quorvella_test

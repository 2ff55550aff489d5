#pragma once
// The window's layout memory on this computer: one object of keys the page chooses, each kept
// with a stamp of when it was written, so the oldest tree, tab and chat entries can be forgotten
// when the object grows too big.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
class Connection;
}  // namespace quorvella_core::db

namespace quorvella_core::view {

// The page's value and its stamp, by key.
using Memory = std::map<std::string, std::pair<boost::json::value, std::uint64_t>>;

// The stored object; empty when there is none or it can't be read. Members that are not a pair
// are dropped; a stamp that is not a non-negative integer reads as 0.
Result<Memory> stored(const db::Connection& c);

// Every key with its value, keys in byte order.
Result<boost::json::object> get(const db::Conn& c);

// Sets the members of the patch (null removes a key) and answers how many old entries were
// forgotten to stay within 16384 bytes. A refusal stores nothing.
Result<int> patch(const db::Conn& c, const boost::json::object& changes);

}  // namespace quorvella_core::view

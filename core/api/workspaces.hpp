#pragma once
// The workspace operations the page awaits on the network.

#include <string>

#include <boost/json/value.hpp>

#include "core/api/core.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

// Makes a workspace on the server and answers the workspace state with it current.
runtime::asio::awaitable<Answer<boost::json::value>> create_workspace(Core core, std::string name);

}  // namespace quorvella_core::api

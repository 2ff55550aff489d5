#pragma once
// The workspace tests against the local server: the sharing fixture (Ann signed in here, Ben a
// user of the server) with the workspace memory emptied around each test, a real core over the
// same engine, and the workspace events heard on the hub.

#include <string>

#include <boost/json/value.hpp>

#include "core/api/core.hpp"
#include "core/hub/hub.hpp"
#include "tests/core/sharing/sharing_fixture.hpp"

namespace quorvella_test {

class TeamTest : public SharingTest {
 protected:
  TeamTest();
  ~TeamTest() override;

  // What an operation answered: its JSON, or its sentence.
  static std::string said(const quorvella_core::Result<boost::json::value>& r);
  // "workspaces_changed" events heard since the last look.
  int changed();
  // The server's list of the user's workspaces, as the account pull will send it.
  boost::json::value server_list(const std::string& user) const;
  // The id of the user's drafts workspace on the server.
  std::string server_drafts(const std::string& user) const;

  quorvella_core::api::Core facade;

 private:
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> events_;
};

}  // namespace quorvella_test

// Who may change a film and its Brief: the sharing role, and the owner file for films outside
// any account.

#include <gtest/gtest.h>

#include "core/context/file.hpp"
#include "core/sharing/rights.hpp"
#include "core/sharing/sharing.hpp"
#include "tests/core/context/fixture.hpp"

namespace {

namespace context = quorvella_core::context;
namespace sharing = quorvella_core::sharing;
using quorvella_test::said;

// The film starts outside any account with an empty folder and no Brief, and each case moves it
// from there.
class BriefAccess : public quorvella_test::Briefs {};

TEST_F(BriefAccess, RolesDecideEditingAndViewing) {
  struct Case {
    const char* what;
    // An empty optional differs from "-": it puts the film in an account with a NULL role, which
    // counts as the account's own film and may edit.
    std::optional<std::string> account_role;  // "-" for no account
    bool viewer;
    std::string may_edit;
  };
  const std::vector<Case> cases{
      {"no account", "-", false, "succeeded"},
      {"own account film", std::nullopt, false, "succeeded"},
      {"editor", "editor", false, "succeeded"},
      {"admin", "admin", false, "succeeded"},
      {"viewer", "viewer", true, "You can view this film"},
  };
  for (const auto& c : cases) {
    auto f = brief_film();
    // An empty optional also compares unequal to "-", so the "own account film" row does reach
    // in_account and gets its NULL role.
    if (c.account_role != "-") in_account(f, c.account_role);
    auto v = sharing::viewer(*db().read(), f);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(v.value(), c.viewer) << c.what;
    EXPECT_EQ(said(sharing::may_edit(db(), f)), c.may_edit) << c.what;
  }
  // A role stored on a film outside any account is no role.
  auto local = brief_film();
  // Only the role column is written, so this tells a check on the role alone from one that also
  // asks for an account.
  sql("UPDATE projects SET role = 'viewer' WHERE id = '" + local + "'");
  EXPECT_FALSE(sharing::viewer(*db().read(), local).value());
  // An unknown film is not refused here, so success does not prove that the film exists;
  // has_development does report it as not found.
  EXPECT_EQ(said(sharing::may_edit(db(), "prj_unknown")), "succeeded");
}

TEST_F(BriefAccess, DevelopmentFollowsTheOwnerFileOutsideAccounts) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> setup;
    bool development;
  };
  // Outside an account the disk decides: an existing folder without a Brief is open to all, while
  // a Brief needs an owner file naming this install. In an account the role decides, so the same
  // missing folder gives false in the first row and true in the last.
  const std::vector<Case> cases{
      {"folder missing", [&](const std::string& f) { std::filesystem::remove_all(brief_of(f).parent_path()); },
       false},
      {"no Brief yet", [](const std::string&) {}, true},
      {"Brief without owner", [&](const std::string& f) { put(f, "notes"); }, false},
      {"owned here",
       [&](const std::string& f) {
         put(f, "notes");
         owned_by(f, mine());
       },
       true},
      {"owned elsewhere",
       [&](const std::string& f) {
         put(f, "notes");
         owned_by(f, "00000000-0000-4000-8000-000000000000");
       },
       false},
      {"account viewer, folder missing",
       [&](const std::string& f) {
         in_account(f, "viewer");
         put(f, "notes");
       },
       false},
      {"account editor, owned elsewhere",
       [&](const std::string& f) {
         // The owner file names another install, yet the expected answer is true: an editor's role
         // outweighs it.
         in_account(f, "editor");
         put(f, "notes");
         owned_by(f, "00000000-0000-4000-8000-000000000000");
       },
       true},
      {"account owner, folder missing",
       [&](const std::string& f) {
         in_account(f);
         std::filesystem::remove_all(brief_of(f).parent_path());
       },
       true},
  };
  for (const auto& c : cases) {
    auto f = brief_film();
    // The setup runs after brief_film because it relies on the project row and the folder, and
    // before the question because the answer is taken from the state it leaves.
    c.setup(f);
    auto dev = context::has_development(db(), f);
    ASSERT_TRUE(dev) << c.what << ": " << dev.error().to_string();
    EXPECT_EQ(dev.value(), c.development) << c.what;
  }
  EXPECT_EQ(said(context::has_development(db(), "prj_unknown")), "not found: project prj_unknown");
}

}  // namespace

// The shares of films other accounts own: what the pull's notes change, when access ends, and
// the owners whose photos are fetched.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/sharing/shares.hpp"
#include "core/sharing/sharing.hpp"
#include "tests/core/sharing/sharing_fixture.hpp"

namespace {

namespace sharing = quorvella_core::sharing;
using quorvella_test::ann;

class Shares : public quorvella_test::SharingTest {
 protected:
  std::string row(const std::string& film) {
    return q(fmt::format("SELECT account_id, owner_json, ended_at IS NOT NULL FROM project_shares WHERE project_id = '{}'",
                         film));
  }
  bool noted(const std::string& film, const std::optional<std::string>& owner, const std::string& account = ann) {
    auto r = sharing::noted(db(), account, film,
                            owner ? std::optional(boost::json::parse(*owner)) : std::nullopt);
    EXPECT_TRUE(r) << film;
    return r && r.value();
  }
};

TEST_F(Shares, TheNotesOfThePull) {
  const std::string film = account_film("editor");
  const std::string o1 = R"({"user_id":"u-9","name":"Cy","email":"cy@example.com"})";
  const std::string sorted1 = R"({"email":"cy@example.com","name":"Cy","user_id":"u-9"})";
  // First seen, then the same owner again: nothing more is written.
  EXPECT_FALSE(noted(film, o1));
  const std::string first = row(film);
  EXPECT_EQ(first, fmt::format("{}|{}|0", ann, sorted1));
  sql(fmt::format("CREATE TRIGGER no_write BEFORE UPDATE ON project_shares BEGIN SELECT RAISE(FAIL, 'written'); END"));
  EXPECT_FALSE(noted(film, o1));
  sql("DROP TRIGGER no_write");
  // A changed name replaces the text.
  EXPECT_FALSE(noted(film, R"({"user_id":"u-9","name":"Cyrus","email":"cy@example.com"})"));
  EXPECT_NE(row(film), first);
  // Ended, then listed again with an owner: live again, and true.
  ASSERT_TRUE(sharing::left(db(), ann, film));
  EXPECT_TRUE(sharing::ended_here(*db().read(), film).value());
  EXPECT_TRUE(noted(film, o1));
  EXPECT_EQ(row(film), fmt::format("{}|{}|0", ann, sorted1));
  // Listed without an owner: the row goes; true only when it had ended.
  EXPECT_FALSE(noted(film, std::nullopt));
  EXPECT_EQ(row(film), "");
  EXPECT_FALSE(noted(film, std::nullopt));
  ASSERT_TRUE(sharing::left(db(), ann, film));
  EXPECT_TRUE(noted(film, std::string("null")));
  EXPECT_EQ(row(film), "");
  // Another account writing the film takes the row over.
  EXPECT_FALSE(noted(film, o1));
  EXPECT_FALSE(noted(film, o1, "other"));
  EXPECT_EQ(row(film), fmt::format("other|{}|0", sorted1));
}

TEST_F(Shares, AccessEndsForFilmsNoLongerListed) {
  const std::string kept = account_film("viewer", "Kept");
  const std::string gone = account_film("admin", "Gone");
  const std::string own = account_film(nullptr, "Own");
  const std::string owned = account_film("owner", "Owned");
  const std::string here = film("Here").id;
  auto ended = sharing::ended(db(), ann, {kept});
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended.value().size(), 1u);
  EXPECT_EQ(ended.value()[0], std::make_pair(gone, std::string("Gone")));
  // Twice in a row: nothing more.
  EXPECT_TRUE(sharing::ended(db(), ann, {kept}).value().empty());
  // An empty list ends every live share, never a film the person owns.
  ended = sharing::ended(db(), ann, {});
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended.value().size(), 1u);
  EXPECT_EQ(ended.value()[0].first, kept);
  for (const std::string& f : {own, owned, here}) EXPECT_FALSE(sharing::ended_here(*db().read(), f).value()) << f;
}

TEST_F(Shares, AFailureKeepsTheSharesEndedBeforeIt) {
  const std::string first = account_film("viewer");
  const std::string second = account_film("viewer");
  const std::string third = account_film("viewer");
  sql(fmt::format("CREATE TRIGGER full BEFORE INSERT ON project_shares WHEN NEW.project_id = '{}' "
                  "BEGIN SELECT RAISE(FAIL, 'disk full'); END",
                  second));
  auto ended = sharing::ended(db(), ann, {});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(sharing::ended_here(*db().read(), first).value());
  EXPECT_FALSE(sharing::ended_here(*db().read(), second).value());
  EXPECT_FALSE(sharing::ended_here(*db().read(), third).value());
  // The next pull ends the rest.
  sql("DROP TRIGGER full");
  ended = sharing::ended(db(), ann, {});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.value().size(), 2u);
}

TEST_F(Shares, LeavingAndTheOwnerCard) {
  const std::string film = account_film("editor");
  // No row yet: one is made, ended, without an owner.
  ASSERT_TRUE(sharing::left(db(), ann, film));
  EXPECT_EQ(row(film), fmt::format("{}|-|1", ann));
  EXPECT_FALSE(sharing::owner(*db().read(), film).value());
  // Live again: the card, with a photo only when it is here.
  const std::string owner = fmt::format(R"({{"user_id":"{}","email":"ann@example.com","name":"Ann","photo_url":"https://x"}})",
                                        quorvella_test::ben);
  EXPECT_TRUE(noted(film, owner));
  auto card = sharing::owner(*db().read(), film);
  ASSERT_TRUE(card && card.value());
  EXPECT_EQ(card.value()->name, "Ann");
  EXPECT_FALSE(card.value()->photo_url);
  // The film is the person's own now: no card.
  sql(fmt::format("UPDATE projects SET role = 'owner' WHERE id = '{}'", film));
  EXPECT_FALSE(sharing::owner(*db().read(), film).value());
}

TEST_F(Shares, OwnerFacesSkipWhatDoesNotRead) {
  const std::string a = account_film("viewer");
  const std::string b = account_film("viewer");
  const std::string c = account_film("viewer");
  const std::string d = account_film("viewer");
  EXPECT_FALSE(noted(a, R"({"user_id":"u-a","photo_url":"https://p/a"})"));
  EXPECT_FALSE(noted(b, R"({"user_id":"u-b"})"));
  EXPECT_FALSE(noted(c, R"({"user_id":"u-c","photo_url":"https://p/c"})"));
  ASSERT_TRUE(sharing::left(db(), ann, c));
  sql(fmt::format("INSERT INTO project_shares (project_id, account_id, owner_json) VALUES ('{}', 'x', '{{not json')", d));
  EXPECT_EQ(sharing::owner_faces(db()), (sharing::Faces{{"u-a", "https://p/a"}}));
}

}  // namespace

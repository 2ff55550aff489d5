/*
 * Read-only lookups on projects, runs and their references. Each takes an open connection and
 * passes a failed query or column read back as an error, so an empty or false answer means the
 * data itself was absent. The press intent found here is what the service knows a press by, and
 * the reference objects go straight into the body of a press request.
 */
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/db/tx.hpp"
#include "core/reads/read.hpp"
#include "gen/press/press.hpp"

namespace quorvella_core::cloud_gen {

namespace {
// "abc#2" gives "abc". Without a '#', find returns npos and substr keeps the whole text.
std::string press_intent(std::string_view intent) { return std::string(intent.substr(0, intent.find('#'))); }
}  // namespace

// A failed read is returned, never taken for "not an account": an account film would then
// generate on this computer with the user's own key.
Result<bool> is_account(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto has, c.read()->query_optional<bool>("SELECT account_id IS NOT NULL FROM projects WHERE id = ?1",
                                                             project_id));
  // A project that doesn't exist reads as false, like one without an account.
  return has.value_or(false);
}

Result<std::optional<std::string>> press_of(const db::Conn& c, std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto intent, c.read()->query_optional<std::optional<std::string>>(
                                     "SELECT intent_id FROM runs WHERE id = ?1", run_id));
  // The outer optional is empty when no run has this id, the inner one when its intent_id is NULL.
  if (!intent || !*intent) return std::optional<std::string>{};
  return std::optional<std::string>(press_intent(**intent));
}

Result<std::vector<boost::json::object>> sent_refs(const db::Conn& c, std::string_view run_id) {
  std::vector<boost::json::object> out;
  auto text = [](const std::optional<std::string>& s) -> boost::json::value {
    return s ? boost::json::value(*s) : boost::json::value(nullptr);
  };
  BOOST_OUTCOME_TRY(c.read()->for_each(
      "SELECT image_id, upload_id, variant_id, role FROM run_references WHERE run_id = ?1 ORDER BY position",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto image, row.get<std::optional<std::string>>(0));
        BOOST_OUTCOME_TRY(auto upload, row.get<std::optional<std::string>>(1));
        BOOST_OUTCOME_TRY(auto variant, row.get<std::optional<std::string>>(2));
        BOOST_OUTCOME_TRY(auto role, row.get<std::string>(3));
        boost::json::object o;
        o["image_id"] = text(image);
        o["upload_id"] = text(upload);
        o["variant_id"] = text(variant);
        o["role"] = role;
        out.push_back(std::move(o));
        return success();
      },
      run_id));
  return out;
}

}  // namespace quorvella_core::cloud_gen

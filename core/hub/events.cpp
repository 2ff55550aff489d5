/*
 * Gives the hub's event records their JSON form. Each record's fields are listed once with
 * Boost.Describe, and `to_json` visits whichever record an event holds, writes its type name and
 * then adds the listed fields. A field added to a struct in the header must be added to its list
 * here as well; leaving it out still compiles.
 */
#include "core/hub/events.hpp"

#include <boost/describe/class.hpp>

#include "base/json_describe.hpp"

namespace quorvella_core::hub {

// These three are not events themselves but parts of `PeopleHere` and `Cursors`. Each description
// has to stand in the namespace of its struct, because Boost.Describe finds it by
// argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(HereTab, (), (id, media, canvas, label))
BOOST_DESCRIBE_STRUCT(HerePerson, (), (user_id, name, photo_url, colour, tab, place))
BOOST_DESCRIBE_STRUCT(LiveCursor, (), (mac, user_id, name, colour, place, x, y, sel))

namespace events {
// The empty first list says that the record has no base classes. `type` is left out of the field
// lists because `to_json` writes it separately.
BOOST_DESCRIBE_STRUCT(RunChanged, (), (project_id, run_id))
BOOST_DESCRIBE_STRUCT(VideoRunChanged, (), (project_id, run_id))
BOOST_DESCRIBE_STRUCT(VideoChanged, (), (project_id, video_id))
BOOST_DESCRIBE_STRUCT(GeneratorChanged, (), (project_id))
BOOST_DESCRIBE_STRUCT(GeneratorEdited, (), (project_id))
BOOST_DESCRIBE_STRUCT(MessageAdded, (), (project_id, chat_id, message_id))
BOOST_DESCRIBE_STRUCT(AssistantDelta, (), (project_id, chat_id, text))
BOOST_DESCRIBE_STRUCT(AssistantState, (), (project_id, chat_id, state))
BOOST_DESCRIBE_STRUCT(AssistantActivity, (), (project_id, chat_id, text))
BOOST_DESCRIBE_STRUCT(AssistantStep, (), (project_id, chat_id, turn_id, step_id, icon, title, detail, state))
BOOST_DESCRIBE_STRUCT(TurnEnded, (), (project_id, chat_id, outcome, error_class, message))
BOOST_DESCRIBE_STRUCT(ContextUsage, (), (project_id, chat_id, used, max))
BOOST_DESCRIBE_STRUCT(ChatsChanged, (), (project_id))
BOOST_DESCRIBE_STRUCT(ProjectContextChanged, (), (project_id))
BOOST_DESCRIBE_STRUCT(BriefDrafting, (), (project_id, state, message))
BOOST_DESCRIBE_STRUCT(Notice, (), (project_id, text))
BOOST_DESCRIBE_STRUCT(ScenesChanged, (), (project_id))
BOOST_DESCRIBE_STRUCT(AssetsChanged, (), (project_id))
BOOST_DESCRIBE_STRUCT(CanvasChanged, (), (project_id, canvas_id, revision, origin, op_id))
BOOST_DESCRIBE_STRUCT(SyncStatus, (), (state, pending, projects))
BOOST_DESCRIBE_STRUCT(MediaReady, (), (hash))
BOOST_DESCRIBE_STRUCT(BringIn, (), (project_id))
BOOST_DESCRIBE_STRUCT(AccessEnded, (), (project_id, name))
BOOST_DESCRIBE_STRUCT(ChangeRefused, (), (project_id, text, ids))
BOOST_DESCRIBE_STRUCT(Resync, (), ())
BOOST_DESCRIBE_STRUCT(Flush, (), ())
BOOST_DESCRIBE_STRUCT(AccountChanged, (), ())
BOOST_DESCRIBE_STRUCT(SettingsChanged, (), ())
BOOST_DESCRIBE_STRUCT(WorkspacesChanged, (), ())
BOOST_DESCRIBE_STRUCT(NotificationsChanged, (), ())
BOOST_DESCRIBE_STRUCT(BellOpen, (), (id))
BOOST_DESCRIBE_STRUCT(UpdateReady, (), (version))
BOOST_DESCRIBE_STRUCT(PeopleHere, (), (project_id, people))
BOOST_DESCRIBE_STRUCT(Cursors, (), (project_id, cursors))
BOOST_DESCRIBE_STRUCT(DevPing, (), (n))
}  // namespace events

// The four empty braces leave canvas, revision, origin and op id unset, which makes the event
// speak for the film as a whole.
AppEvent AppEvent::canvases(std::string project_id) { return events::CanvasChanged{std::move(project_id), {}, {}, {}, {}}; }

// The view points at a string literal, so it stays valid after the event is gone.
std::string_view AppEvent::type() const {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::type; }, v_);
}

boost::json::value to_json(const AppEvent& event) {
  namespace json = quorvella_base::json;
  return std::visit(
      [](const auto& e) {
        // A JSON object keeps insertion order, so adding "type" before the members puts it first.
        // `MediaReady{"ab"}` becomes {"type":"media_ready","hash":"ab"}, and a record without
        // fields gives just its type.
        json::object out;
        out.emplace("type", json::to_value(std::decay_t<decltype(e)>::type));
        json::put_members(out, e);
        return json::value(std::move(out));
      },
      event.variant());
}

}  // namespace quorvella_core::hub

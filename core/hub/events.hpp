/*
 * Defines the records that travel over the hub and `AppEvent`, the wrapper that holds exactly one
 * of them in a variant. A sender passes a plain record, which converts to an `AppEvent` by itself;
 * a reader picks it out again by type or turns it into JSON. The records own their strings and
 * lists, so an event does not depend on the sender's data staying alive. A new event needs a
 * struct here, an entry in `AppEvent::Variant` and a field list in events.cpp.
 */
#pragma once
// The set of events announced on the hub. Each variant is a plain record; its JSON form is one
// object with "type" (the record's `type`) followed by its fields, optional ones written as null
// when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/sync/worker_state.hpp"

namespace quorvella_core::hub {

// The tab a present person has open, as their window reports it.
struct HereTab {
  std::string id;
  std::string media;
  bool canvas = false;
  std::string label;
};

// One person present in a film.
struct HerePerson {
  std::string user_id;
  std::string name;
  // Empty is distinct from an empty string: it is written as null.
  std::optional<std::string> photo_url;
  std::uint8_t colour = 0;
  // Empty when no open tab is known, so check it before reading the tab's fields.
  std::optional<HereTab> tab;
  std::optional<std::string> place;
};

// One live cursor of another person; `mac` names the computer it comes from.
struct LiveCursor {
  std::string mac;
  std::string user_id;
  std::string name;
  std::uint8_t colour = 0;
  std::optional<std::string> place;
  double x = 0;
  double y = 0;
  std::vector<std::string> sel;
};

namespace events {

// Carries only the ids, not what changed in the run. `like_image` sends it after a like or an
// unlike has been written.
struct RunChanged {
  static constexpr std::string_view type = "run_changed";
  std::string project_id;
  std::string run_id;
};
// Has the same fields as `RunChanged` but is a type of its own, so `get_if` and the JSON "type"
// keep the two apart.
struct VideoRunChanged {
  static constexpr std::string_view type = "video_run_changed";
  std::string project_id;
  std::string run_id;
};
struct VideoChanged {
  static constexpr std::string_view type = "video_changed";
  std::string project_id;
  std::string video_id;
};
// Carries no revision; `add_reference` sends it once its edit has been stored, and a listener that
// needs the new revision has to get it elsewhere.
struct GeneratorChanged {
  static constexpr std::string_view type = "generator_changed";
  std::string project_id;
};
struct GeneratorEdited {
  static constexpr std::string_view type = "generator_edited";
  std::string project_id;
};
struct MessageAdded {
  static constexpr std::string_view type = "message_added";
  std::string project_id;
  std::string chat_id;
  std::string message_id;
};
// Unlike `MessageAdded`, which names a message by id, this carries the text itself.
struct AssistantDelta {
  static constexpr std::string_view type = "assistant_delta";
  std::string project_id;
  std::string chat_id;
  std::string text;
};
// `state`: "idle", "starting", "streaming" or "stopped".
struct AssistantState {
  static constexpr std::string_view type = "assistant_state";
  std::string project_id;
  std::string chat_id;
  std::string state;
};
// Differs from `AssistantDelta` only in its type, so a reader must go by the type and not by the
// fields present.
struct AssistantActivity {
  static constexpr std::string_view type = "assistant_activity";
  std::string project_id;
  std::string chat_id;
  std::string text;
};
struct AssistantStep {
  static constexpr std::string_view type = "assistant_step";
  std::string project_id;
  std::string chat_id;
  std::string turn_id;
  std::string step_id;
  std::string icon;
  std::string title;
  std::optional<std::string> detail;
  // A plain string, so the compiler does not catch a misspelt state.
  std::string state;
};
// `outcome` is there for every ended turn, while the error class and message are optional and come
// out as null when unset.
struct TurnEnded {
  static constexpr std::string_view type = "turn_ended";
  std::string project_id;
  std::string chat_id;
  std::string outcome;
  std::optional<std::string> error_class;
  std::optional<std::string> message;
};
// Both counts start at 0, so code that works out a share must handle a `max` of 0 before dividing.
struct ContextUsage {
  static constexpr std::string_view type = "context_usage";
  std::string project_id;
  std::string chat_id;
  std::int64_t used = 0;
  std::int64_t max = 0;
};
struct ChatsChanged {
  static constexpr std::string_view type = "chats_changed";
  std::string project_id;
};
struct ProjectContextChanged {
  static constexpr std::string_view type = "project_context_changed";
  std::string project_id;
};
struct BriefDrafting {
  static constexpr std::string_view type = "brief_drafting";
  std::string project_id;
  std::string state;
  std::optional<std::string> message;
};
struct Notice {
  static constexpr std::string_view type = "notice";
  std::string project_id;
  std::string text;
};
struct ScenesChanged {
  static constexpr std::string_view type = "scenes_changed";
  std::string project_id;
};
struct AssetsChanged {
  static constexpr std::string_view type = "assets_changed";
  std::string project_id;
};
// `canvas_id` none: any or all canvases of the film.
struct CanvasChanged {
  // `like_image` sends both forms: one event per changed canvas with its id, revision and origin,
  // then one with just the project.
  static constexpr std::string_view type = "canvas_changed";
  std::string project_id;
  std::optional<std::string> canvas_id;
  std::optional<std::int64_t> revision;
  std::optional<std::string> origin;
  std::optional<std::string> op_id;
};
struct SyncStatus {
  static constexpr std::string_view type = "sync_status";
  // A default-made status therefore reads as saved, with nothing pending and no projects.
  sync::worker::SyncState state = sync::worker::SyncState::Saved;
  std::int64_t pending = 0;
  std::vector<std::string> projects;
};
struct MediaReady {
  static constexpr std::string_view type = "media_ready";
  std::string hash;
};
// An empty `project_id` wakes the bring-in driver.
struct BringIn {
  static constexpr std::string_view type = "bring_in";
  std::string project_id;
};
struct AccessEnded {
  static constexpr std::string_view type = "access_ended";
  std::string project_id;
  std::string name;
};
struct ChangeRefused {
  static constexpr std::string_view type = "change_refused";
  // Optional here, unlike in most records, so a refusal can be reported without tying it to a
  // film.
  std::optional<std::string> project_id;
  std::string text;
  std::vector<std::string> ids;
};
// Has no fields, so the type name is the whole message.
struct Resync {
  static constexpr std::string_view type = "resync";
};
struct Flush {
  static constexpr std::string_view type = "flush";
};
struct AccountChanged {
  static constexpr std::string_view type = "account_changed";
};
struct SettingsChanged {
  static constexpr std::string_view type = "settings_changed";
};
struct WorkspacesChanged {
  static constexpr std::string_view type = "workspaces_changed";
};
struct NotificationsChanged {
  static constexpr std::string_view type = "notifications_changed";
};
struct BellOpen {
  static constexpr std::string_view type = "bell_open";
  std::string id;
};
struct UpdateReady {
  static constexpr std::string_view type = "update_ready";
  std::string version;
};
// Holds full entries for the people, each with their tab and place, rather than a single arrival
// or departure.
struct PeopleHere {
  static constexpr std::string_view type = "people_here";
  std::string project_id;
  std::vector<HerePerson> people;
};
struct Cursors {
  static constexpr std::string_view type = "cursors";
  std::string project_id;
  std::vector<LiveCursor> cursors;
};
// Developer builds only.
struct DevPing {
  static constexpr std::string_view type = "dev_ping";
  std::uint32_t n = 0;
};

}  // namespace events

// One event of any kind, as a value that can be copied and moved. It has no default constructor,
// so it must be made from a record or from another event.
class AppEvent {
 public:
  using Variant = std::variant<events::RunChanged, events::VideoRunChanged, events::VideoChanged,
                               events::GeneratorChanged, events::GeneratorEdited, events::MessageAdded,
                               events::AssistantDelta, events::AssistantState, events::AssistantActivity,
                               events::AssistantStep, events::TurnEnded, events::ContextUsage,
                               events::ChatsChanged, events::ProjectContextChanged, events::BriefDrafting,
                               events::Notice, events::ScenesChanged, events::AssetsChanged,
                               events::CanvasChanged, events::SyncStatus, events::MediaReady, events::BringIn,
                               events::AccessEnded, events::ChangeRefused, events::Resync, events::Flush,
                               events::AccountChanged, events::SettingsChanged, events::WorkspacesChanged,
                               events::NotificationsChanged, events::BellOpen, events::UpdateReady,
                               events::PeopleHere, events::Cursors, events::DevPing>;

  // Deliberately not explicit, so `send(ev::RunChanged{...})` works without naming `AppEvent`. The
  // first condition turns away types the variant can't be built from; the second leaves copying to
  // the normal constructors, as this template would otherwise be the closer match for a non-const
  // `AppEvent`.
  template <class E>
    requires std::is_constructible_v<Variant, E&&> && (!std::is_same_v<std::remove_cvref_t<E>, AppEvent>)
  AppEvent(E&& e) : v_(std::forward<E>(e)) {}

  // "canvas_changed" for every canvas of a film.
  static AppEvent canvases(std::string project_id);

  // Refers into this event, so it must not be kept longer than the event itself.
  const Variant& variant() const { return v_; }
  // The JSON "type": "run_changed", "resync", ...
  std::string_view type() const;

  // The event if it is an `E`, else null.
  template <class E>
  const E* get_if() const {
    // The pointer leads into this event and is no longer valid once the event is destroyed or
    // assigned another record. Asking for a type that is not in `Variant` fails to compile rather
    // than giving null.
    return std::get_if<E>(&v_);
  }

 private:
  Variant v_;
};

// The JSON object of the event, "type" first.
boost::json::value to_json(const AppEvent& event);

}  // namespace quorvella_core::hub

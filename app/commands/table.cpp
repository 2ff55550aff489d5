/*
 * Holds the fixed list of page commands and the index that ties each one to its handler. Table's
 * constructor sorts the rows into buckets by name length, then looks up each room's handlers by
 * name and attaches them, so the buckets must be filled and sorted before the first handler is
 * bound. A name of the wrong length or a handler that does not fit its row aborts the program
 * there, before any command is answered. Later lookups pick a bucket by length and search it by
 * halves. Entries keep pointers to rows and handlers, so those arrays must outlive the Table.
 */
#include "app/commands/table.hpp"

// The page's 195 commands: how each runs, what it fetches first and the keys it reads, in the
// order it reads them. Keys and types are the page's (ui/contract/commands.json); a handler
// comes from its room's array, and a name without one is not handled.

namespace quorvella_app::commands {

// Its own namespace: the keys are named as the rooms' handlers are, and the forms as the helpers
// of command.hpp, which the files compiled beside this one call.
namespace page_table {
namespace {

using enum Type;
// Gives the third field of Key a readable name. The rooms read a key marked opt with `maybe` and
// an unmarked one with `need`, as live_cursor does for "place" and "projectId".
constexpr bool opt = true;

// Table's constructor checks names and forms but never these keys. When a handler starts reading
// another key, or reads one as another type, the array here has to be changed by hand with it.
constexpr Key unmark[] = {{"projectId", string}, {"variantId", string}};
// The scene is required here but optional in generate_with. The pair intentId and acceptPrice is
// optional wherever it appears: here, in retry_run, in generate_with and in generate_videos.
constexpr Key generate[] = {{"projectId", string}, {"sceneId", string}, {"intentId", string, opt}, {"acceptPrice", number, opt}};
constexpr Key hide_run[] = {{"projectId", string}, {"runId", string}};
// Both numbers are declared integer, unlike the x and y of live_cursor, which are number and are
// read as double.
constexpr Key mark_set[] = {{"projectId", string}, {"videoId", string}, {"a", integer}, {"b", integer}};
constexpr Key messages[] = {{"chatId", string}};
constexpr Key run_refs[] = {{"projectId", string}, {"runId", string}};
// The files are named by paths in a list of strings. The sibling add_file_bytes declares its keys
// as headers instead, so the two share no key names.
constexpr Key add_files[] = {{"projectId", string}, {"paths", strings}, {"inProject", boolean}};
constexpr Key bring_one[] = {{"projectId", string}};
constexpr Key chat_work[] = {{"chatId", string}};
constexpr Key get_brief[] = {{"projectId", string}};
constexpr Key get_video[] = {{"projectId", string}, {"videoId", string}};
constexpr Key interrupt[] = {{"chatId", string}};
constexpr Key keep_file[] = {{"projectId", string}, {"fileId", string}};
constexpr Key list_runs[] = {{"projectId", string}};
// Every key is optional, so a call that sends none of them still passes the handler's reads. "tab"
// is any because the handler takes it as a raw JSON value and passes it on unopened.
constexpr Key live_here[] = {{"projectId", string, opt}, {"tab", any, opt}, {"place", string, opt}};
// A trim names its mark by markId and does not repeat the videoId that mark_set takes.
constexpr Key mark_trim[] = {{"projectId", string}, {"markId", string}, {"a", integer}, {"b", integer}};
constexpr Key open_file[] = {{"projectId", string}, {"fileId", string}};
// The run is found by runId alone; no projectId is sent, as also in cancel_run, check_again,
// confirm_run, decline_run, reconcile_run and retry_download.
constexpr Key retry_run[] = {{"runId", string}, {"intentId", string, opt}, {"acceptPrice", number, opt}};
constexpr Key reuse_run[] = {{"projectId", string}, {"runId", string}};
constexpr Key set_liked[] = {{"projectId", string}, {"imageId", string}, {"liked", boolean}};
constexpr Key undo_card[] = {{"projectId", string}, {"messageId", string}};
// sceneId is the only optional key, so images can be added without naming a scene, while "from"
// must be sent each time.
constexpr Key add_images[] = {{"projectId", string}, {"sceneId", string, opt}, {"paths", strings}, {"from", string}};
constexpr Key add_upload[] = {{"projectId", string}, {"path", string}, {"purpose", string}};
constexpr Key cancel_run[] = {{"runId", string}};
constexpr Key canvas_get[] = {{"projectId", string}, {"sceneId", string, opt}};
constexpr Key image_uses[] = {{"projectId", string}, {"imageIds", strings}};
constexpr Key leave_film[] = {{"projectId", string}};
constexpr Key liked_runs[] = {{"projectId", string}};
constexpr Key list_added[] = {{"projectId", string}};
constexpr Key list_chats[] = {{"projectId", string}};
constexpr Key list_files[] = {{"projectId", string}};
constexpr Key lock_image[] = {{"projectId", string}, {"folderId", string}, {"imageId", string}};
constexpr Key mark_image[] = {{"projectId", string}, {"imageId", string}, {"folderId", string}, {"name", string}, {"variant", string, opt}};
constexpr Key mark_whole[] = {{"projectId", string}, {"videoId", string}};
// "size" is a string here, not a number, so a page that sends a bare JSON number does not match
// the declared type.
constexpr Key media_here[] = {{"projectId", string}, {"hash", string}, {"size", string}};
constexpr Key note_reply[] = {{"projectId", string}, {"noteId", string}, {"text", string}};
constexpr Key retry_turn[] = {{"chatId", string}};
// loadedHash is optional, so a save may come without it. context_save takes the same three keys,
// while context_create has no hash to send.
constexpr Key save_brief[] = {{"projectId", string}, {"text", string}, {"loadedHash", string, opt}};
constexpr Key save_frame[] = {{"projectId", string}, {"videoId", string}, {"frame", integer}};
// scene_runs_page takes these same keys and adds two optional records, "before" and "since". A
// change to the shared keys probably concerns both arrays.
constexpr Key scene_runs[] = {{"projectId", string}, {"sceneId", string}, {"likedOnly", boolean, opt}, {"limit", integer, opt}};
constexpr Key settle_run[] = {{"projectId", string}, {"runId", string}};
constexpr Key trash_list[] = {{"projectId", string}};
constexpr Key undo_brief[] = {{"projectId", string}};
constexpr Key unhide_run[] = {{"projectId", string}, {"runId", string}};
constexpr Key branch_chat[] = {{"projectId", string}, {"chatId", string}, {"messageId", string}};
constexpr Key bring_retry[] = {{"projectId", string}};
constexpr Key check_again[] = {{"runId", string}};
constexpr Key confirm_run[] = {{"runId", string}};
constexpr Key create_chat[] = {{"projectId", string}, {"kind", string}};
constexpr Key create_kind[] = {{"projectId", string}, {"name", string}};
constexpr Key decline_run[] = {{"runId", string}};
constexpr Key delete_file[] = {{"projectId", string}, {"fileId", string}};
constexpr Key draft_brief[] = {{"projectId", string}};
constexpr Key film_people[] = {{"projectId", string}};
constexpr Key hide_images[] = {{"projectId", string}, {"imageIds", strings}};
constexpr Key image_notes[] = {{"projectId", string}, {"imageIds", strings}};
constexpr Key list_assets[] = {{"projectId", string}};
constexpr Key list_scenes[] = {{"projectId", string}};
// The order follows the handler's reads, with "sel" last, and not the order of its call to the
// core, which takes the selection ahead of x and y.
constexpr Key live_cursor[] = {{"projectId", string}, {"place", string, opt}, {"x", number}, {"y", number}, {"sel", strings}};
constexpr Key mark_remove[] = {{"projectId", string}, {"markId", string}};
constexpr Key move_images[] = {{"projectId", string}, {"imageIds", strings}, {"sceneId", string}};
constexpr Key rename_chat[] = {{"projectId", string}, {"chatId", string}, {"title", string}};
constexpr Key rename_file[] = {{"projectId", string}, {"fileId", string}, {"name", string}};
constexpr Key set_fal_key[] = {{"key", string}};
// The value is a string whatever the setting, so a numeric limit travels as text, for example "25"
// and not 25.
constexpr Key set_setting[] = {{"key", string}, {"value", string}};
constexpr Key video_notes[] = {{"projectId", string}, {"videoId", string}};
constexpr Key approve_shot[] = {{"projectId", string}, {"shotId", string}, {"approve", boolean}};
// userId and name are both optional, so by these keys alone a call with either, both or neither is
// acceptable.
constexpr Key assign_scene[] = {{"projectId", string}, {"sceneId", string}, {"userId", string, opt}, {"name", string, opt}};
constexpr Key bring_answer[] = {{"yes", boolean}};
// projectId is optional here, whereas bring_one and bring_retry must name a film.
constexpr Key bring_opened[] = {{"projectId", string, opt}};
// "ops" must be sent, while opId and base may be left out.
constexpr Key canvas_apply[] = {{"projectId", string}, {"canvasId", string}, {"ops", array}, {"opId", string, opt}, {"base", integer, opt}};
constexpr Key context_read[] = {{"projectId", string}};
constexpr Key context_save[] = {{"projectId", string}, {"text", string}, {"loadedHash", string, opt}};
constexpr Key create_asset[] = {{"projectId", string}, {"kindFolderId", string}, {"name", string}};
// Same order as the reads in create_scene of scenes.cpp: projectId, then code, then title.
// update_scene puts sceneId in second place and otherwise agrees.
constexpr Key create_scene[] = {{"projectId", string}, {"code", string}, {"title", string}};
constexpr Key delete_scene[] = {{"projectId", string}, {"sceneId", string}};
constexpr Key dev_sync_net[] = {{"mode", string}};
constexpr Key export_image[] = {{"projectId", string}, {"imageId", string}, {"dest", string}};
constexpr Key export_video[] = {{"projectId", string}, {"videoId", string}, {"dest", string}};
constexpr Key home_of_film[] = {{"projectId", string}};
constexpr Key list_uploads[] = {{"projectId", string}};
constexpr Key rename_asset[] = {{"projectId", string}, {"assetId", string}, {"name", string}};
constexpr Key resolve_refs[] = {{"projectId", string}, {"refs", array}};
constexpr Key scene_videos[] = {{"projectId", string}, {"sceneId", string}, {"likedOnly", boolean, opt}};
// "uploads" is required, so a message without uploads still has to carry that key. The other
// attachments may be absent altogether. "videos" is declared array where "images" and "files" are
// strings, so it does not promise a plain list of strings.
constexpr Key send_message[] = {{"chatId", string}, {"text", string}, {"uploads", strings}, {"batchRun", string, opt}, {"focusImage", string, opt}, {"images", strings, opt}, {"files", strings, opt}, {"screen", string, opt}, {"videos", array, opt}};
constexpr Key update_scene[] = {{"projectId", string}, {"sceneId", string}, {"code", string}, {"title", string}};
constexpr Key video_counts[] = {{"projectId", string}};
// "settings" is a record here and in check_settings, set_video_draft and send_to_generator, and it
// is required in all four.
constexpr Key generate_with[] = {{"projectId", string}, {"settings", record}, {"sceneId", string, opt}, {"intentId", string, opt}, {"acceptPrice", number, opt}};
constexpr Key get_generator[] = {{"projectId", string}};
constexpr Key invite_member[] = {{"projectId", string}, {"email", string}, {"role", string}};
constexpr Key people_search[] = {{"q", string}};
constexpr Key project_saved[] = {{"projectId", string}};
constexpr Key reconcile_run[] = {{"runId", string}};
constexpr Key remove_member[] = {{"projectId", string}, {"email", string}};
constexpr Key restore_cards[] = {{"projectId", string}, {"imageId", string}, {"cards", array}};
constexpr Key restore_scene[] = {{"projectId", string}, {"sceneId", string}};
// The id may be left out here; the commands that manage a workspace's members require it.
constexpr Key set_workspace[] = {{"workspaceId", string, opt}};
constexpr Key thread_opened[] = {{"projectId", string}, {"threadId", string}};
// The third key is "id", not "itemId" or "sceneId", because one command covers several kinds and
// "kind" travels beside it.
constexpr Key trash_restore[] = {{"projectId", string}, {"kind", string}, {"id", string}};
constexpr Key unhide_images[] = {{"projectId", string}, {"imageIds", strings}};
constexpr Key video_restore[] = {{"projectId", string}, {"snapshot", record}};
// Header keys belong to the three commands ending in _bytes, and their rows are also the ones
// whose last field is true. A new command of this sort needs both. No header key is marked opt.
constexpr Key add_file_bytes[] = {{"x-project", header}, {"x-name", header}, {"x-in-project", header}};
constexpr Key check_settings[] = {{"projectId", string}, {"settings", record}};
constexpr Key context_create[] = {{"projectId", string}, {"text", string}};
constexpr Key create_project[] = {{"name", string}};
constexpr Key create_variant[] = {{"projectId", string}, {"assetId", string}, {"name", string}};
constexpr Key delete_project[] = {{"projectId", string}};
constexpr Key delete_variant[] = {{"projectId", string}, {"variantId", string}};
// This row has the awaited form, which is why its handler in scenes.cpp is a task and not a plain
// body.
constexpr Key export_project[] = {{"projectId", string}, {"folder", string}};
constexpr Key project_access[] = {{"projectId", string}};
constexpr Key rename_project[] = {{"projectId", string}, {"name", string}};
constexpr Key rename_variant[] = {{"projectId", string}, {"variantId", string}, {"name", string}};
// strings is the type the handler reads as a vector of std::string, one entry for each scene id.
constexpr Key reorder_scenes[] = {{"projectId", string}, {"sceneIds", strings}};
constexpr Key retry_download[] = {{"runId", string}};
// markId and parentId are separate optional keys, so a note may carry one, both or neither, but
// its frame and text must always be there.
constexpr Key video_note_add[] = {{"projectId", string}, {"videoId", string}, {"markId", string, opt}, {"frame", integer}, {"parentId", string, opt}, {"text", string}};
constexpr Key video_snapshot[] = {{"projectId", string}, {"videoId", string}};
// Four headers against the two of add_upload_bytes. Names must agree letter for letter with what
// the handler asks for, including the "x-" prefix.
constexpr Key add_image_bytes[] = {{"x-project", header}, {"x-scene", header}, {"x-from", header}, {"x-name", header}};
constexpr Key dev_event_burst[] = {{"n", integer, opt}};
constexpr Key edit_references[] = {{"projectId", string}, {"op", record}, {"fromPanel", boolean, opt}};
constexpr Key film_references[] = {{"projectId", string}};
constexpr Key generate_videos[] = {{"projectId", string}, {"sceneId", string}, {"intentId", string, opt}, {"acceptPrice", number, opt}};
constexpr Key get_video_draft[] = {{"projectId", string}};
constexpr Key next_scene_code[] = {{"projectId", string}};
constexpr Key note_reply_edit[] = {{"projectId", string}, {"replyId", string}, {"text", string}};
constexpr Key patch_generator[] = {{"projectId", string}, {"patch", record}};
constexpr Key project_members[] = {{"projectId", string}};
constexpr Key restore_project[] = {{"projectId", string}};
constexpr Key save_bug_report[] = {{"report", any}};
// "before" and "since" are both optional and the keys do not exclude each other, so nothing in
// this array stops a call from sending the two together.
constexpr Key scene_runs_page[] = {{"projectId", string}, {"sceneId", string}, {"likedOnly", boolean, opt}, {"before", record, opt}, {"since", record, opt}, {"limit", integer, opt}};
// Members are named by email, here as in invite_member and remove_member. The workspace commands
// near the end use the same email and role keys but start from workspaceId in place of projectId.
constexpr Key set_member_role[] = {{"projectId", string}, {"email", string}, {"role", string}};
constexpr Key set_video_draft[] = {{"projectId", string}, {"settings", record}};
constexpr Key set_video_liked[] = {{"projectId", string}, {"videoId", string}, {"liked", boolean}};
constexpr Key video_note_done[] = {{"projectId", string}, {"noteId", string}, {"done", boolean}};
constexpr Key video_note_edit[] = {{"projectId", string}, {"noteId", string}, {"text", string}};
constexpr Key add_upload_bytes[] = {{"x-project", header}, {"x-purpose", header}};
constexpr Key assistant_models[] = {{"chatId", string, opt}};
constexpr Key canvas_set_state[] = {{"projectId", string}, {"canvasId", string}, {"state", any}};
constexpr Key context_set_path[] = {{"projectId", string}, {"path", string}};
constexpr Key create_workspace[] = {{"name", string}};
constexpr Key make_video_start[] = {{"projectId", string}, {"imageId", string}};
// The type is object because the handler reads a boost::json::object. The key name alone does not
// settle a type: "patch" is a record in patch_generator and any in set_studio_routing.
constexpr Key patch_view_state[] = {{"patch", object}};
constexpr Key reorder_variants[] = {{"projectId", string}, {"assetId", string}, {"variantIds", strings}};
constexpr Key save_perf_report[] = {{"name", string}, {"report", any}, {"quit", boolean, opt}};
constexpr Key set_active_scene[] = {{"projectId", string}, {"sceneId", string}};
constexpr Key sign_in_password[] = {{"email", string}, {"password", string}};
constexpr Key note_reply_delete[] = {{"projectId", string}, {"replyId", string}};
constexpr Key open_account_link[] = {{"which", string}};
constexpr Key scene_shot_covers[] = {{"projectId", string}, {"sceneId", string}};
constexpr Key send_to_generator[] = {{"projectId", string}, {"settings", record}};
constexpr Key set_assistant_key[] = {{"provider", string}, {"key", string}};
constexpr Key show_cursors_menu[] = {{"on", boolean}};
// Deleting a note takes the videoId as well, while video_note_edit and video_note_done find the
// note from projectId and noteId.
constexpr Key video_note_delete[] = {{"projectId", string}, {"videoId", string}, {"noteId", string}};
constexpr Key workspace_members[] = {{"workspaceId", string}};
// The list may be omitted, which is a different request from sending an empty one;
// notification_banner by contrast needs a single "id".
constexpr Key notifications_read[] = {{"ids", strings, opt}};
constexpr Key set_routing_choice[] = {{"choice", string}};
constexpr Key set_studio_routing[] = {{"patch", any}};
constexpr Key dev_account_project[] = {{"projectId", string}};
constexpr Key notification_banner[] = {{"id", string}};
constexpr Key replace_variant_image[] = {{"projectId", string}, {"variantId", string}, {"imageId", string}};
constexpr Key context_take_ownership[] = {{"projectId", string}};
// chatId is optional, as in assistant_models, but provider and modelId must be given together.
constexpr Key select_assistant_model[] = {{"chatId", string, opt}, {"provider", string}, {"modelId", string}};
constexpr Key show_project_in_finder[] = {{"projectId", string}};
constexpr Key continue_in_development[] = {{"projectId", string}, {"messageId", string}};
constexpr Key invite_workspace_member[] = {{"workspaceId", string}, {"email", string}, {"role", string}};
constexpr Key remove_workspace_member[] = {{"workspaceId", string}, {"email", string}};
constexpr Key set_workspace_member_role[] = {{"workspaceId", string}, {"email", string}, {"role", string}};

// Short names keep a row on one line. The form decides what a handler may be: only a blocking row
// accepts a plain body, while awaited, worker and blocking_plain rows need a task. blocking_plain
// is used by unsaved_changes alone.
constexpr Form blocking = Form::blocking, awaited = Form::awaited, worker = Form::worker,
               blocking_plain = Form::blocking_plain;
// The second column says what a command needs fetched before it runs. A worker row is not tied to
// one choice: flushed has none, sign_in has account, update_state has updates and sync_poke has
// core.
constexpr Shared none = Shared::none, core = Shared::core, account = Shared::account, updates = Shared::updates;

// By length, then by name.
constexpr Row rows[] = {
    {"unmark", blocking, core, unmark},
    {"flushed", worker, none, {}},
    {"sign_in", worker, account, {}},
    {"generate", blocking, core, generate},
    {"hide_run", blocking, core, hide_run},
    {"mark_set", blocking, core, mark_set},
    {"messages", blocking, core, messages},
    {"run_refs", blocking, core, run_refs},
    {"sign_out", worker, account, {}},
    {"add_files", awaited, core, add_files},
    {"bring_ask", blocking, core, {}},
    {"bring_one", blocking, core, bring_one},
    {"chat_work", blocking, core, chat_work},
    {"get_brief", blocking, core, get_brief},
    {"get_video", blocking, core, get_video},
    {"interrupt", awaited, core, interrupt},
    {"keep_file", blocking, core, keep_file},
    {"list_runs", blocking, core, list_runs},
    {"live_here", worker, core, live_here},
    {"mark_trim", blocking, core, mark_trim},
    {"open_file", blocking, core, open_file},
    {"retry_run", blocking, core, retry_run},
    {"reuse_run", blocking, core, reuse_run},
    {"set_liked", blocking, core, set_liked},
    {"show_logs", worker, none, {}},
    {"sync_poke", worker, core, {}},
    {"undo_card", blocking, core, undo_card},
    {"add_images", awaited, core, add_images},
    {"add_upload", awaited, core, add_upload},
    {"cancel_run", awaited, core, cancel_run},
    {"canvas_get", blocking, core, canvas_get},
    {"image_uses", blocking, core, image_uses},
    {"key_needed", blocking, core, {}},
    {"leave_film", awaited, core, leave_film},
    {"liked_runs", blocking, core, liked_runs},
    {"list_added", blocking, core, list_added},
    {"list_chats", blocking, core, list_chats},
    {"list_files", blocking, core, list_files},
    {"lock_image", blocking, core, lock_image},
    {"mark_image", blocking, core, mark_image},
    {"mark_whole", blocking, core, mark_whole},
    {"media_here", blocking, core, media_here},
    {"note_reply", blocking, core, note_reply},
    {"retry_turn", awaited, core, retry_turn},
    {"save_brief", blocking, core, save_brief},
    {"save_frame", awaited, core, save_frame},
    {"scene_runs", blocking, core, scene_runs},
    {"settle_run", blocking, core, settle_run},
    {"trash_list", blocking, core, trash_list},
    {"undo_brief", blocking, core, undo_brief},
    {"unhide_run", blocking, core, unhide_run},
    {"update_now", worker, none, {}},
    {"workspaces", blocking, core, {}},
    {"branch_chat", blocking, core, branch_chat},
    {"bring_retry", blocking, core, bring_retry},
    {"check_again", blocking, core, check_again},
    {"confirm_run", blocking, core, confirm_run},
    {"create_chat", blocking, core, create_chat},
    {"create_kind", blocking, core, create_kind},
    {"decline_run", blocking, core, decline_run},
    {"delete_file", blocking, core, delete_file},
    {"draft_brief", blocking, core, draft_brief},
    {"film_people", awaited, core, film_people},
    {"has_fal_key", blocking, core, {}},
    {"hide_images", blocking, core, hide_images},
    {"image_notes", blocking, core, image_notes},
    {"key_refused", blocking, core, {}},
    {"list_assets", blocking, core, list_assets},
    {"list_models", blocking, core, {}},
    {"list_scenes", blocking, core, list_scenes},
    {"live_cursor", worker, core, live_cursor},
    {"mark_remove", blocking, core, mark_remove},
    {"move_images", blocking, core, move_images},
    {"rename_chat", blocking, core, rename_chat},
    {"rename_file", blocking, core, rename_file},
    {"set_fal_key", blocking, core, set_fal_key},
    {"set_setting", blocking, core, set_setting},
    {"sync_status", worker, core, {}},
    {"video_notes", blocking, core, video_notes},
    {"approve_shot", blocking, core, approve_shot},
    {"assign_scene", blocking, core, assign_scene},
    {"bring_answer", blocking, core, bring_answer},
    {"bring_opened", blocking, core, bring_opened},
    {"canvas_apply", blocking, core, canvas_apply},
    {"context_read", blocking, core, context_read},
    {"context_save", blocking, core, context_save},
    {"create_asset", blocking, core, create_asset},
    {"create_scene", blocking, core, create_scene},
    {"delete_scene", blocking, core, delete_scene},
    {"dev_sync_net", worker, core, dev_sync_net},
    {"export_image", awaited, core, export_image},
    {"export_video", awaited, core, export_video},
    {"get_settings", blocking, core, {}},
    {"home_of_film", blocking, core, home_of_film},
    {"list_uploads", blocking, core, list_uploads},
    {"perf_autorun", worker, none, {}},
    {"prices_shown", awaited, core, {}},
    {"rename_asset", blocking, core, rename_asset},
    {"resolve_refs", blocking, core, resolve_refs},
    {"scene_videos", blocking, core, scene_videos},
    {"send_message", awaited, core, send_message},
    {"update_scene", blocking, core, update_scene},
    {"update_state", worker, updates, {}},
    {"video_counts", blocking, core, video_counts},
    {"account_state", worker, account, {}},
    {"generate_with", blocking, core, generate_with},
    {"get_generator", blocking, core, get_generator},
    {"invite_member", awaited, core, invite_member},
    {"list_projects", blocking, core, {}},
    {"notifications", blocking, core, {}},
    {"people_search", awaited, core, people_search},
    {"project_cards", blocking, core, {}},
    {"project_saved", blocking, core, project_saved},
    {"project_trash", blocking, core, {}},
    {"reconcile_run", awaited, core, reconcile_run},
    {"remove_member", awaited, core, remove_member},
    {"restore_cards", blocking, core, restore_cards},
    {"restore_scene", blocking, core, restore_scene},
    {"set_workspace", blocking, core, set_workspace},
    {"thread_opened", blocking, core, thread_opened},
    {"trash_restore", blocking, core, trash_restore},
    {"unhide_images", blocking, core, unhide_images},
    {"video_restore", blocking, core, video_restore},
    {"add_file_bytes", awaited, core, add_file_bytes, true},
    {"assistant_busy", blocking, core, {}},
    {"check_settings", blocking, core, check_settings},
    {"context_create", blocking, core, context_create},
    {"create_project", blocking, core, create_project},
    {"create_variant", blocking, core, create_variant},
    {"delete_project", blocking, core, delete_project},
    {"delete_variant", blocking, core, delete_variant},
    {"export_project", awaited, core, export_project},
    {"get_view_state", blocking, core, {}},
    {"project_access", blocking, core, project_access},
    {"rename_project", blocking, core, rename_project},
    {"rename_variant", blocking, core, rename_variant},
    {"reorder_scenes", blocking, core, reorder_scenes},
    {"retry_download", blocking, core, retry_download},
    {"sign_in_cancel", worker, account, {}},
    {"sign_in_reopen", worker, account, {}},
    {"video_note_add", blocking, core, video_note_add},
    {"video_snapshot", blocking, core, video_snapshot},
    {"add_image_bytes", awaited, core, add_image_bytes, true},
    {"dev_event_burst", blocking, core, dev_event_burst},
    {"edit_references", blocking, core, edit_references},
    {"film_references", blocking, core, film_references},
    {"generate_videos", blocking, core, generate_videos},
    {"get_video_draft", blocking, core, get_video_draft},
    {"keychain_status", worker, none, {}},
    {"next_scene_code", blocking, core, next_scene_code},
    {"note_reply_edit", blocking, core, note_reply_edit},
    {"patch_generator", blocking, core, patch_generator},
    {"project_members", awaited, core, project_members},
    {"restore_project", blocking, core, restore_project},
    {"save_bug_report", worker, none, save_bug_report},
    {"scene_runs_page", blocking, core, scene_runs_page},
    {"set_member_role", awaited, core, set_member_role},
    {"set_video_draft", blocking, core, set_video_draft},
    {"set_video_liked", blocking, core, set_video_liked},
    {"unsaved_changes", blocking_plain, account, {}},
    {"video_note_done", blocking, core, video_note_done},
    {"video_note_edit", blocking, core, video_note_edit},
    {"add_upload_bytes", awaited, core, add_upload_bytes, true},
    {"assistant_models", awaited, core, assistant_models},
    {"canvas_set_state", blocking, core, canvas_set_state},
    {"context_set_path", blocking, core, context_set_path},
    {"create_workspace", awaited, core, create_workspace},
    {"make_video_start", blocking, core, make_video_start},
    {"patch_view_state", blocking, core, patch_view_state},
    {"reorder_variants", blocking, core, reorder_variants},
    {"routing_settings", awaited, core, {}},
    {"save_perf_report", worker, none, save_perf_report},
    {"set_active_scene", blocking, core, set_active_scene},
    {"sign_in_password", worker, account, sign_in_password},
    {"note_reply_delete", blocking, core, note_reply_delete},
    {"open_account_link", worker, account, open_account_link},
    {"scene_shot_covers", blocking, core, scene_shot_covers},
    {"send_to_generator", blocking, core, send_to_generator},
    {"set_assistant_key", blocking, core, set_assistant_key},
    {"show_cursors_menu", worker, none, show_cursors_menu},
    {"video_note_delete", blocking, core, video_note_delete},
    {"workspace_members", awaited, core, workspace_members},
    {"notifications_read", blocking, core, notifications_read},
    {"set_routing_choice", awaited, core, set_routing_choice},
    {"set_studio_routing", awaited, core, set_studio_routing},
    {"dev_account_project", blocking, core, dev_account_project},
    {"notification_banner", blocking, core, notification_banner},
    {"replace_variant_image", blocking, core, replace_variant_image},
    {"context_take_ownership", blocking, core, context_take_ownership},
    {"select_assistant_model", awaited, core, select_assistant_model},
    {"show_project_in_finder", blocking, core, show_project_in_finder},
    {"continue_in_development", awaited, core, continue_in_development},
    {"invite_workspace_member", awaited, core, invite_workspace_member},
    {"remove_workspace_member", awaited, core, remove_workspace_member},
    {"set_workspace_member_role", awaited, core, set_workspace_member_role},
};

}  // namespace
}  // namespace page_table

// The array is constexpr at namespace scope, so the view and pointers to its rows stay valid for
// the whole run.
std::span<const Row> page_rows() { return page_table::rows; }

}  // namespace quorvella_app::commands

#include <algorithm>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace quorvella_app::commands {

// Works in three passes that cannot be swapped: fill the buckets, sort them, then bind the
// handlers. Binding uses the binary search, which needs sorted buckets, and writes through
// pointers into them, which a later insertion or sort could spoil.
Table::Table(std::span<const Row> rows, std::span<const std::span<const Handler>> rooms) {
  for (const Row& r : rows) {
    // The check comes before the length is used as an index. The bounds are inclusive: "unmark"
    // has 6 bytes and "set_workspace_member_role" has 25, so both just fit, and a longer name
    // needs a larger bound first.
    if (r.name.size() < shortest || r.name.size() > longest) {
      // The text spells the bounds out, so it must be edited together with shortest and longest.
      spdlog::critical("commands: the name {} is outside 6 to 25 bytes", r.name);
      std::abort();
    }
    // The row's address is stored, which is why the loop takes r by reference; a copy would be
    // gone after this pass. The handler starts as null, and find treats such a command as not
    // handled.
    by_length_[r.name.size()].push_back(Entry{&r, nullptr});
  }
  // In name order within a length, for a binary search.
  for (auto& bucket : by_length_) {
    // Sorting here means the written order of the rows does not matter to lookups. Equal names
    // would sit side by side with the search stopping at the first, so row names must be unique
    // for each row to be reachable.
    std::sort(bucket.begin(), bucket.end(), [](const Entry& a, const Entry& b) { return a.row->name < b.row->name; });
  }
  for (std::span<const Handler> room : rooms) {
    for (const Handler& h : room) {
      // lookup is const and returns a const pointer, but the entry belongs to this Table, which is
      // still being built and is not itself const, so writing through the cast is allowed. It
      // saves a second copy of the search.
      auto* e = const_cast<Entry*>(lookup(h.name));
      // Four misfits stop the program: no such row, a row already taken, a handler with both or
      // neither of body and task, and a body on a row that is not blocking. For export_project the
      // body is null and the task is set, so the two comparisons differ and it passes. The null
      // test must stay first, since the later ones read through e. A task is accepted whatever the
      // form of its row.
      if (e == nullptr || e->handler != nullptr || (h.body == nullptr) == (h.task == nullptr) ||
          (h.body != nullptr && e->row->form != Form::blocking)) {
        // One message covers every misfit, so the name it prints has to be compared with the rows
        // and with the other rooms to see which one applied.
        spdlog::critical("commands: the handler of {} names no row, repeats one or has the wrong form", h.name);
        std::abort();
      }
      // Points into the room's own array, and from now on a second handler of the same name is
      // rejected. Rows that no room claims keep their null.
      e->handler = &h;
    }
  }
}

// Gives the entry whether or not it has a handler; find and row build their different answers on
// it. The pointer leads into a bucket, so it holds only while the Table and its buckets stay as
// they are.
const Entry* Table::lookup(std::string_view name) const {
  // Names outside the bounds have no bucket, so they must be turned away before the index below.
  // An empty name ends here too.
  if (name.size() < shortest || name.size() > longest) return nullptr;
  const auto& bucket = by_length_[name.size()];
  // Finds the first entry whose name is not less than the one asked for, using the same byte order
  // as the sort in the constructor; changing one comparison without the other would make searches
  // miss.
  const auto it = std::lower_bound(bucket.begin(), bucket.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.row->name < n; });
  // Landing on an entry is not yet a match. "mark_trio" has nine bytes and sorts after
  // "mark_trim", so the search stops at "open_file", the names differ and the answer is null. A
  // name past the last entry gives end(), which must be tested before it is read.
  return it != bucket.end() && it->row->name == name ? &*it : nullptr;
}

// Hides commands that have a row but no handler, so a non-null answer always has a handler to run.
const Entry* Table::find(std::string_view name) const {
  const Entry* e = lookup(name);
  return e != nullptr && e->handler != nullptr ? e : nullptr;
}

// Answers for any listed command, handled or not. A name that find rejects but this accepts is
// therefore a known command without a handler, while null from both means the name is not in the
// table.
const Row* Table::row(std::string_view name) const {
  const Entry* e = lookup(name);
  return e != nullptr ? e->row : nullptr;
}

}  // namespace quorvella_app::commands

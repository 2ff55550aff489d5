import type { AppEvent } from "./events";

export type Key = readonly unknown[];
export type Reload = readonly [prefix: Key, delay: number];

/** The reloads one event asks for: key prefixes with the delay that coalesces a burst. */
export function reloadsFor(event: AppEvent): Reload[] {
  switch (event.type) {
    case "workspaces_changed":
      return [[["workspaces"], 0], [["workspace_members"], 0], [["project_cards"], 0]];
    case "notifications_changed":
      return [[["notifications"], 0]];
    case "bring_in":
      return [[["project_cards"], 120]];
  }
  const film = event.project_id;
  if (typeof film !== "string") return [];
  const chat = typeof event.chat_id === "string" ? [event.chat_id] : [];
  const video = typeof event.video_id === "string" ? [event.video_id] : [];
  switch (event.type) {
    case "run_changed":
      return [
        [["runs", film], 120],
        [["liked_runs", film], 120],
        [["scene_runs", film], 120],
        [["scenes", film], 250],
        [["film_refs", film], 120],
        [["project_cards"], 250],
        [["shot_covers", film], 120],
      ];
    case "video_run_changed":
      return [[["scene_videos", film], 120], [["video_counts", film], 250]];
    case "video_changed":
      return [
        [["scene_videos", film], 0],
        [["video_notes", film, ...video], 0],
        [["video", film, ...video], 0],
        [["video_counts", film], 250],
      ];
    case "scenes_changed":
      return [
        [["scenes", film], 0],
        [["assets", film], 0],
        [["film_refs", film], 0],
        [["scene_videos", film], 0],
        [["video_counts", film], 0],
      ];
    case "assets_changed":
      return [[["assets", film], 0], [["film_refs", film], 0]];
    case "canvas_changed":
      return [[["film_refs", film], 120], [["image_notes", film], 0], [["shot_covers", film], 120]];
    case "generator_changed":
    case "generator_edited":
      return [[["generator", film], 0], [["video_draft", film], 0]];
    case "chats_changed":
      return [[["chats", film], 0], [["messages", film], 120], [["work", film], 120]];
    case "message_added":
      return [[["chats", film], 300], [["messages", film, ...chat], 0]];
    case "turn_ended":
      return [[["messages", film, ...chat], 0]];
    case "project_context_changed":
      return [
        [["access", film], 0],
        [["members", film], 0],
        [["files", film], 0],
        [["brief", film], 0],
        [["project_cards"], 250],
        [["workspaces"], 250],
        [["film_people", film], 0],
        [["notifications"], 250],
      ];
    case "brief_drafting":
      return event.state === "drafting" ? [] : [[["brief", film], 0]];
  }
  return [];
}

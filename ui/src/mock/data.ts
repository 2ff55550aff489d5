// Sample data of the mock back end: a signed-in person with two workspaces, a few films of
// their own, one shared with them and one only on this computer.

import type { Bring } from "../home/texts";

// The sample pictures: small JPEGs checked in beside this file (scripts/mock-pictures.sh made
// them), each named by its content hash as a film folder names its pictures.
const FILES = import.meta.glob("./pictures/*.jpg", { eager: true, query: "?url", import: "default" }) as Record<string, string>;
export const PICTURES: readonly string[] = Object.keys(FILES)
  .sort()
  .map((k) => FILES[k]!);
export const PICTURE_SIZE = { w: 640, h: 360 };

export interface Film {
  id: string;
  name: string;
  slug: string;
  dir: string;
  context_path: string;
  context_version: number;
  created_at: string;
  /** Null for a film only on this computer. */
  account: string | null;
  workspace_id: string | null;
  /** The owner record of a film shared with the person; the person's own films have none. */
  owner: { user_id: string; email: string; name: string; photo_url: string | null } | null;
  role: string | null;
  scenes: number;
  cover: string[];
  deleted_at: string | null;
  left: boolean;
  /** How far bringing this film into the account has come, when it is brought in. */
  bring?: Bring | null;
}

export interface Workspace {
  id: string;
  name: string;
  role: string;
  count: number;
  kind: "team" | "drafts";
}

export const USER = { id: "usr_ada", email: "ada.park@example.com", name: "Ada Park" };

const ROOT = "/mock/films";

export function film(id: string, name: string, created_at: string, more: Partial<Film> = {}): Film {
  const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "project";
  return {
    id,
    name,
    slug,
    dir: `${ROOT}/${slug}`,
    context_path: `${ROOT}/${slug}/context.md`,
    context_version: 0,
    created_at,
    account: USER.id,
    workspace_id: "wsp_north",
    owner: null,
    role: "owner",
    scenes: 1,
    cover: [],
    deleted_at: null,
    left: false,
    ...more,
  };
}

export function sampleFilms(): Film[] {
  return [
    film("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6", "Harbour Lights", "2026-11-02 09:14:05", {
      scenes: 12,
      cover: [PICTURES[0]!, PICTURES[1]!, PICTURES[2]!],
    }),
    film("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f7", "The Long Winter", "2026-10-21 17:40:11", {
      scenes: 4,
      workspace_id: "wsp_drafts",
      cover: [PICTURES[3]!],
    }),
    film("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8", "Night Market", "2026-09-30 08:02:45", {
      workspace_id: null,
      owner: { user_id: "usr_ben", email: "ben.ortiz@example.com", name: "Ben Ortiz", photo_url: null },
      role: "viewer",
      scenes: 7,
      cover: [PICTURES[4]!, PICTURES[5]!],
    }),
    film("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9", "Garden Study", "2026-08-12 12:00:00", {
      account: null,
      workspace_id: null,
      role: null,
      scenes: 2,
    }),
  ];
}

export function sampleWorkspaces(): Workspace[] {
  return [
    { id: "wsp_north", name: "North Studio", role: "admin", count: 3, kind: "team" },
    { id: "wsp_drafts", name: "Drafts", role: "owner", count: 1, kind: "drafts" },
  ];
}

// Drags inside the film window: scene rows, tabs and pictures, with one ghost under the pointer.

import { useState, type ReactNode } from "react";
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  pointerWithin,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragMoveEvent,
  type DragStartEvent,
} from "@dnd-kit/core";
import { GESTURES } from "../ui";
import { useUi } from "../ui";
import { slot } from "../shell/slot";
import { movePictures, moveScene, toInbox, type MovedPicture } from "./state";
import { addReference } from "../generate/generator";
import type { Folder } from "./texts";

/** What is being dragged. */
export type Dragged =
  | { type: "scene"; id: string; label: string }
  | { type: "tab"; index: number; label: string }
  | { type: "pictures"; pictures: MovedPicture[]; label: string; thumb?: string | null };

/** Where it can land. */
export type Target =
  | { type: "scene-row"; folder: Folder }
  | { type: "images-row"; folder: Folder }
  | { type: "video-row"; folder: Folder }
  | { type: "tab"; index: number }
  | { type: "canvas-switch" }
  | { type: "chat" }
  | { type: "tray" };

/** The reorder line: over which scene, and on which side. */
export const landing = slot<{ id: string; below: boolean } | null>(null);
/** A row that refused a drop shakes for a moment. */
export const shaking = slot<string | null>(null);
export const SHAKE_FOR = 400;

let shakeTimer: ReturnType<typeof setTimeout> | undefined;
function shake(key: string) {
  shaking.set(key);
  clearTimeout(shakeTimer);
  shakeTimer = setTimeout(() => shaking.set(null), SHAKE_FOR);
}

function belowMiddle(e: DragMoveEvent | DragEndEvent): boolean {
  const moving = e.active.rect.current.translated;
  const over = e.over?.rect;
  if (!moving || !over) return false;
  return moving.top + moving.height / 2 > over.top + over.height / 2;
}

/** The app root's drags: the open film's scene rows, tabs and pictures, and their ghost. */
export function DragRoot({ children }: { children: ReactNode }) {
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: GESTURES["drag-start"] } }));
  const [ghost, setGhost] = useState<Dragged | null>(null);
  const [refusedAt, setRefusedAt] = useState<string | null>(null);

  const onMove = (e: DragMoveEvent) => {
    const d = e.active.data.current as Dragged | undefined;
    const t = e.over?.data.current as Target | undefined;
    if (d?.type === "scene" && t?.type === "scene-row" && t.folder.id !== d.id) landing.set({ id: t.folder.id, below: belowMiddle(e) });
    else if (landing.get()) landing.set(null);
    const refusing = d?.type === "pictures" && t?.type === "video-row" ? t.folder.id : null;
    if (refusing && refusing !== refusedAt) shake(refusing + ":video");
    if (refusing !== refusedAt) setRefusedAt(refusing);
  };

  const onEnd = (e: DragEndEvent) => {
    setGhost(null);
    setRefusedAt(null);
    landing.set(null);
    const d = e.active.data.current as Dragged | undefined;
    const t = e.over?.data.current as Target | undefined;
    const film = useUi.getState().projectId;
    if (!d || !t || !film) return;
    if (d.type === "scene" && t.type === "scene-row") void moveScene(film, d.id, t.folder.id, belowMiddle(e));
    else if (d.type === "tab" && t.type === "tab") useUi.getState().moveTab(d.index, t.index);
    else if (d.type === "pictures" && t.type === "video-row") shake(t.folder.id + ":video");
    else if (d.type === "pictures" && (t.type === "scene-row" || t.type === "images-row")) void movePictures(film, d.pictures, t.folder);
    else if (d.type === "pictures" && t.type === "canvas-switch") void toInbox(film, d.pictures);
    else if (d.type === "pictures" && t.type === "tray") void (async () => { for (const p of d.pictures) await addReference(film, p.id); })();
    else if (d.type === "pictures" && t.type === "chat") useUi.setState((s) => ({ chatDrops: [...s.chatDrops, ...d.pictures.map((p) => ({ pictureId: p.id }))] }));
  };

  return (
    <DndContext
      sensors={sensors}
      collisionDetection={pointerWithin}
      autoScroll={false}
      onDragStart={(e: DragStartEvent) => setGhost((e.active.data.current as Dragged | undefined) ?? null)}
      onDragMove={onMove}
      onDragOver={onMove}
      onDragEnd={onEnd}
      onDragCancel={() => (setGhost(null), landing.set(null))}
    >
      {children}
      <DragOverlay dropAnimation={null}>{ghost && <DragGhost dragged={ghost} />}</DragOverlay>
    </DndContext>
  );
}

function DragGhost({ dragged }: { dragged: Dragged }) {
  const count = dragged.type === "pictures" ? dragged.pictures.length : 0;
  return (
    <div className="drag-ghost" data-ghost={dragged.type}>
      {dragged.type === "pictures" && dragged.thumb && <img src={dragged.thumb} alt="" />}
      <span>{dragged.label}</span>
      {count > 1 && <span className="drag-count">{count}</span>}
    </div>
  );
}

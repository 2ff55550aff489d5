import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import { ops } from "../commands";
import { useSync } from "../account/sync";
import { useUi } from "../ui";
import { fileAddress, hashOf, sizeFor, sources, withRevision } from "./addresses";
import { neutralTile, revisionOf, watchRevision } from "./revisions";

export const NOT_HERE = "Not on this computer";
const FADE_MS = 200;

/** The revision of a hash, re-rendering on every rise. */
export function useRevision(hash: string | undefined): number {
  return useSyncExternalStore(
    (cb) => (hash ? watchRevision(hash, cb) : () => {}),
    () => revisionOf(hash),
  );
}

/** The revision shown, and one laid over it while it loads and fades in. */
function useFadeOver(revision: number) {
  const [shown, setShown] = useState(revision);
  const [fading, setFading] = useState(false);
  const next = revision !== shown ? revision : undefined;
  useEffect(() => setFading(false), [next]);
  // A fade that never reports its end still ends.
  useEffect(() => {
    if (!fading || next === undefined) return;
    const t = setTimeout(() => setShown(next), FADE_MS + 50);
    return () => clearTimeout(t);
  }, [fading, next]);
  return {
    shown,
    next,
    fading,
    loaded: () => setFading(true),
    done: () => next !== undefined && setShown(next),
    /** Shows the newest revision at once: a picture that failed has nothing to fade from. */
    jump: () => setShown(revision),
  };
}

const fill: CSSProperties = { position: "absolute", inset: 0, width: "100%", height: "100%", objectFit: "cover" };

const MISSING = (
  <div
    data-missing=""
    style={{
      ...fill,
      display: "grid",
      placeItems: "center",
      color: "var(--color-ink-600)",
      background:
        "repeating-linear-gradient(135deg, var(--color-ink-850) 0 6px, var(--color-ink-875) 6px 12px)",
    }}
  >
    Missing
  </div>
);

const NOT_HERE_TILE = <div data-not-here="" style={{ ...fill, display: "grid", placeItems: "center", color: "var(--color-ink-500)", background: "var(--color-ink-850)" }}>{NOT_HERE}</div>;

/** A picture none of whose addresses answers: offline, it may simply not be on this computer yet. */
function Gone({ path, size, fallback }: { path: string; size: number; fallback: ReactNode }) {
  const film = useUi((s) => s.projectId);
  const offline = useSync()?.state === "offline";
  const here = useHere(film ?? "", path, String(size), offline && film !== null);
  return <>{here === false ? NOT_HERE_TILE : fallback}</>;
}

function Over(props: { src: string; fade: ReturnType<typeof useFadeOver>; alt: string; marker: Record<string, string>; look?: CSSProperties }) {
  const { fade } = props;
  return (
    <img
      {...props.marker}
      data-overlay=""
      src={props.src}
      alt={props.alt}
      decoding="async"
      style={{ ...(props.look ?? fill), opacity: fade.fading ? 1 : 0, transition: `opacity ${FADE_MS}ms` }}
      onLoad={fade.loaded}
      onError={fade.done}
      onTransitionEnd={fade.done}
    />
  );
}

export interface SizedPictureProps {
  path: string;
  thumb?: string | null;
  /** Size of the ladder; measured from the box when not given. */
  size?: number;
  alt?: string;
  className?: string;
  style?: CSSProperties;
  /** Shown in place of "Missing" when no source answers. */
  fallback?: ReactNode;
  /** How the picture fills its box: cropped to it (the default) or whole inside it. */
  fit?: "cover" | "contain";
}

/** A picture of a batch, card or thumbnail: the size that fits, then the thumbnail, then the file. */
export function SizedPicture({ path, thumb, size, alt = "", className, style, fallback, fit }: SizedPictureProps) {
  const box = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState<number | undefined>(undefined);
  useLayoutEffect(() => {
    if (size !== undefined || !box.current) return;
    const el = box.current;
    const measure = () => {
      const r = el.getBoundingClientRect();
      const px = Math.max(r.width, r.height);
      const wanted = px > 0 ? sizeFor(px) : 512;
      // Never step down to a smaller size than one already chosen.
      setMeasured((old) => (old === undefined ? wanted : Math.max(old, wanted)));
    };
    measure();
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : undefined;
    observer?.observe(el);
    return () => observer?.disconnect();
  }, [size]);
  const chosen = size ?? measured;
  const hash = hashOf(path);
  const revision = useRevision(hash);
  const fade = useFadeOver(revision);
  const list = chosen === undefined ? [] : sources(path, thumb, chosen);
  const [failed, setFailed] = useState(0);
  const listText = list.join("\n");
  useEffect(() => setFailed(0), [listText]);
  // A file that arrives after its addresses failed (offline, not yet downloaded, asked before the
  // core was up) is tried again from the first address.
  useEffect(() => {
    if (failed === 0) return;
    fade.jump();
    setFailed(0);
  }, [revision]); // eslint-disable-line react-hooks/exhaustive-deps
  const source = list[failed];
  const marker = { "data-sized": "" };
  const look = fit === "contain" ? { ...fill, objectFit: "contain" as const } : fill;
  return (
    <div ref={box} className={className} style={{ position: "relative", overflow: "hidden", ...style }}>
      {chosen === undefined ? null : source === undefined ? (
        <Gone path={path} size={chosen} fallback={fallback ?? MISSING} />
      ) : (
        <>
          <img
            {...marker}
            src={withRevision(source, fade.shown)}
            alt={alt}
            decoding="async"
            style={look}
            onError={() => setFailed((n) => n + 1)}
          />
          {fade.next !== undefined && <Over src={withRevision(source, fade.next)} fade={fade} alt={alt} marker={marker} look={look} />}
        </>
      )}
    </div>
  );
}

/** A photo, poster or single file; a failure shows the neutral tile. */
export function PlainPicture({ path, alt = "", className, style }: { path: string; alt?: string; className?: string; style?: CSSProperties }) {
  const revision = useRevision(hashOf(path));
  const fade = useFadeOver(revision);
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [path]);
  useEffect(() => {
    if (!broken) return;
    fade.jump();
    setBroken(false);
  }, [revision]); // eslint-disable-line react-hooks/exhaustive-deps
  const address = fileAddress(path);
  const marker = { "data-plain": "" };
  return (
    <span className={className} style={{ position: "relative", display: "inline-block", overflow: "hidden", ...style }}>
      <img
        {...marker}
        src={broken ? neutralTile() : withRevision(address, fade.shown)}
        alt={alt}
        decoding="async"
        style={fill}
        onError={() => setBroken(true)}
      />
      {!broken && fade.next !== undefined && <Over src={withRevision(address, fade.next)} fade={fade} alt={alt} marker={marker} />}
    </span>
  );
}

/**
 * Whether a picture is on this computer, asked only while offline (and again on every revision
 * rise); undefined while unknown or online.
 */
export function useHere(projectId: string, path: string, size: string, offline: boolean): boolean | undefined {
  const hash = hashOf(path);
  const revision = useRevision(hash);
  const [here, setHere] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    if (!offline || !hash) {
      setHere(undefined);
      return;
    }
    let gone = false;
    ops.mediaHere(projectId, hash, size).then(
      (v: boolean) => !gone && setHere(v),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [offline, projectId, hash, size, revision]);
  return here;
}

// The design tokens, one table for the style sheet ("--color-" variables) and the canvas
// renderer. The page is dark only.

export const COLORS = {
  "ink-975": "#141414", "ink-950": "#171717", "ink-900": "#1e1e1e", "ink-875": "#232323", "ink-850": "#262626",
  "ink-825": "#2b2b2b", "ink-800": "#2e2e2e", "ink-700": "#3a3a3a", "ink-600": "#8a8a8a", "ink-500": "#999",
  "ink-300": "#b8b8b8", "ink-200": "#d6d6d6", "ink-100": "#ececec", "ink-50": "#fff",
  line: "#2a2a2a", "line-hud": "#ffffff14", "line-composer": "#333", "group-fill": "#ffffff06", dash: "#4f4f4f",
  paper: "#fff", accent: "#6e8ff5", "accent-dim": "#3d4f8f", "accent-soft": "#afc2fa", selection: "#6e8ff559",
  note: "#d5a24a", warn: "#d5a24a", danger: "#ef6467", "danger-bg": "#211b1b", "danger-line": "#3a2424",
  guide: "#f06a5a", scrim: "#00000080", viewer: "#0f0f0f", play: "#000", shade: "#000", "hover-tint": "#ffffff0a",
  "window-fill": "#1c1c1cbf",
  "person-1": "#4fb286", "person-2": "#4bb8d4", "person-3": "#b48cf2", "person-4": "#e57cb8", "person-5": "#a9c94e",
  "person-6": "#e8d468",
  "scroll-thumb": "#4a4a4a", "scroll-thumb-hover": "#5a5a5a",
  "doc-pdf": "#3a2626", "doc-word": "#242d37", "doc-script": "#2e2a3a", "doc-script-text": "#a58bf5",
  "doc-sheet": "#263a2c", "doc-sheet-text": "#7fc28e",
} as const;

export type ColorName = keyof typeof COLORS;

/** The canvas renderer's colours, as numbers (0xRRGGBB), and its overlay's. */
export const CANVAS_COLORS = {
  "ink-975": 0x141414, "grid-dot": 0x262626, "ink-900": 0x1e1e1e, "ink-875": 0x232323, "ink-850": 0x262626,
  "ink-800": 0x2e2e2e, line: 0x2a2a2a, dash: 0x4f4f4f, accent: 0x6e8ff5, "accent-dim": 0x3d4f8f,
  "danger-line": 0x3a2424, guide: 0xf06a5a,
} as const;
export const CANVAS_OVERLAY = {
  "ink-975": "#141414", "ink-900": "#1E1E1E", "line-hud": "rgba(255,255,255,.08)", "group-fill": "rgba(255,255,255,.024)",
  note: "#D5A24A",
} as const;

export const RADII = { tiny: 3, image: 6, control: 8, card: 10, menu: 12 } as const;

export const MOTION = {
  fast: 120, base: 200, "exit-base": 140, reduced: 100, stagger: 12, "camera-min": 240, "camera-max": 400, "new-ring": 2000,
  standard: "cubic-bezier(.2,0,0,1)", exit: "cubic-bezier(.3,0,1,1)",
  springs: { snappy: 0.22, reorder: 0.18, smooth: 0.32 },
} as const;

export const TIMINGS = {
  flash: 1400, "hover-play": 150, revealed: 2500, toast: 5000, "tooltip-delay": 600, "tooltip-skip": 300,
  "double-click": 450, "spring-open": 350, "edge-pan-delay": 200, "play-frame": 3000, "play-min": 500,
  "play-max": 600000, "cursor-send": 50, "cursor-idle": 5000, "face-gone": 3000, "mention-banner": 180000,
} as const;

export const GESTURES = {
  "drag-start": 4, "drag-start-coarse": 6, snap: 8, "hit-slop": 3, "hit-slop-coarse": 4, "drop-min": 32,
  "edge-pan": 40, "column-autoscroll": 32, "fit-padding": 64,
  "zoom-steps": [0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64, 128],
} as const;

export const ICONS = { tiny: 9, micro: 10, small: 12, corner: 13, ui: 14, tab: 15, empty: 20, "line-height": 1.8 } as const;

/** The style sheet's variables from the table. */
export function tokenSheet(): string {
  const colors = Object.entries(COLORS).map(([k, v]) => `  --color-${k}: ${v};`);
  const radii = Object.entries(RADII).map(([k, v]) => `  --radius-${k}: ${v}px;`);
  return `:root {\n  color-scheme: dark;\n${[...colors, ...radii].join("\n")}\n}\n`;
}

/** Writes the variables into the document once. */
export function installTokens(doc: Document = document): void {
  if (doc.getElementById("quorvella-tokens")) return;
  const style = doc.createElement("style");
  style.id = "quorvella-tokens";
  style.textContent = tokenSheet();
  doc.head.appendChild(style);
}

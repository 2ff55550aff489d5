// The page's one canvas renderer, made on first use. The canvas view renders only when something
// changed, so the library's ticker never runs; input is the page's, so the library's events
// and accessibility layer are never loaded.
import { Container, RendererType, Ticker, autoDetectRenderer, type Renderer } from "pixi.js";
// The program's page allows no eval: the library's shader and uniform code is built without it.
import "pixi.js/unsafe-eval";
import { CANVAS_COLORS } from "../../ui/tokens";
import { CardView, card } from "./card";
import { registerStrips } from "./gpu";

let made: Promise<Renderer> | undefined;

export function canvasRenderer(): Promise<Renderer> {
  made ??= (async () => {
    // The batcher is WebGL code: it comes with the back end, not with the canvas.
    (await import("./batcher")).registerCards();
    registerStrips();
    Ticker.shared.autoStart = false;
    Ticker.shared.stop();
    const renderer = await autoDetectRenderer({
      preference: "webgl",
      powerPreference: "high-performance",
      antialias: false,
      resolution: typeof window !== "undefined" ? window.devicePixelRatio || 1 : 1,
      autoDensity: true,
      background: CANVAS_COLORS["ink-975"],
      // What a frame leaves alone stays drawn: a drag redraws only the band its cards cross.
      preserveDrawingBuffer: true,
      // Only the rendering core: no events, no accessibility layer.
      skipExtensionImports: true,
      // The texture cache frees what it made; nothing is collected behind its back.
      gcActive: false,
      textureGCActive: false,
      renderableGCActive: false,
    });
    if (renderer.type === RendererType.WEBGL) {
      // One card drawn out of sight compiles the card program now, not in a canvas's first frame.
      const stage = new Container();
      stage.addChild(new CardView(card({ x: -64, y: -64, width: 16, height: 16, flags: 1 })));
      renderer.render(stage);
      stage.destroy({ children: true });
    }
    return renderer;
  })();
  return made;
}

/** The board: a camera container whose children are in canvas units. */
export class Board {
  readonly stage = new Container();
  readonly world = new Container();

  constructor(readonly renderer: Renderer) {
    this.stage.addChild(this.world);
  }

  /** Canvas point (x, y) at the top-left of the view, drawn at `zoom` CSS pixels per unit. */
  camera(x: number, y: number, zoom: number): void {
    this.world.scale.set(zoom);
    this.world.position.set(-x * zoom, -y * zoom);
  }

  render(): void {
    this.renderer.render(this.stage);
  }
}

// The card batcher and its WebGL program, loaded with the renderer: the card primitive's
// vertices, and the fragment stage that rounds the corners, draws the outline and ring, samples
// the picture with a mip bias and draws its pixel grid.
import {
  Batcher, Buffer, BufferUsage, ExtensionType, Geometry, GlProgram, Shader, extensions, getBatchSamplersUniformGroup,
  type BatchableQuadElement, type InstructionSet, type Renderer, type RenderPipe,
} from "pixi.js";
import { BatchableCard, RING_GAP, type CardView } from "./card";

// Floats per vertex: position 2, local 2, half size 2, uv 2, fill 1, line 1, ring 1, params 4, texels 2, texture 1, alpha 1.
const VERTEX = 19;

class CardGeometry extends Geometry {
  constructor() {
    const buffer = new Buffer({ data: new Float32Array(1), label: "card-attributes", usage: BufferUsage.VERTEX | BufferUsage.COPY_DST, shrinkToFit: false });
    const index = new Buffer({ data: new Uint32Array(1), label: "card-indices", usage: BufferUsage.INDEX | BufferUsage.COPY_DST, shrinkToFit: false });
    const stride = VERTEX * 4;
    const at = (offset: number, format: "float32x2" | "float32x4" | "float32" | "unorm8x4") => ({ buffer, format, stride, offset: offset * 4 });
    super({
      attributes: {
        aPosition: at(0, "float32x2"),
        aLocal: at(2, "float32x2"),
        aHalf: at(4, "float32x2"),
        aUV: at(6, "float32x2"),
        aFill: at(8, "unorm8x4"),
        aLine: at(9, "unorm8x4"),
        aRing: at(10, "unorm8x4"),
        aParams: at(11, "float32x4"),
        aTexels: at(15, "float32x2"),
        aTextureId: at(17, "float32"),
        aAlpha: at(18, "float32"),
      },
      indexBuffer: index,
    });
  }
}

const vertex = `#version 300 es
in vec2 aPosition;
in vec2 aLocal;
in vec2 aHalf;
in vec2 aUV;
in vec4 aFill;
in vec4 aLine;
in vec4 aRing;
in vec4 aParams;
in vec2 aTexels;
in float aTextureId;
in float aAlpha;

uniform mat3 uProjectionMatrix;
uniform mat3 uWorldTransformMatrix;
uniform vec4 uWorldColorAlpha;

out vec2 vLocal;
out vec2 vHalf;
out vec2 vUV;
out vec4 vFill;
out vec4 vLine;
out vec4 vRing;
out vec4 vParams;
out vec2 vTexels;
out float vTextureId;
out float vAlpha;

void main(void) {
  mat3 m = uProjectionMatrix * uWorldTransformMatrix;
  gl_Position = vec4((m * vec3(aPosition, 1.0)).xy, 0.0, 1.0);
  vLocal = aLocal;
  vHalf = aHalf;
  vUV = aUV;
  vFill = aFill * uWorldColorAlpha;
  vLine = aLine * uWorldColorAlpha;
  vRing = aRing * uWorldColorAlpha;
  vParams = aParams;
  vTexels = aTexels;
  vTextureId = aTextureId;
  vAlpha = aAlpha;
}
`;

function fragment(maxTextures: number): string {
  let sample = "";
  for (let i = 0; i < maxTextures; i++) {
    sample += `${i > 0 ? "else " : ""}${i < maxTextures - 1 ? `if (id == ${i}) ` : ""}{ tex = texture(uTextures[${i}], vUV, -0.5); }\n`;
  }
  return `#version 300 es
in vec2 vLocal;
in vec2 vHalf;
in vec2 vUV;
in vec4 vFill;
in vec4 vLine;
in vec4 vRing;
in vec4 vParams;
in vec2 vTexels;
in float vTextureId;
in float vAlpha;

uniform sampler2D uTextures[${maxTextures}];
out vec4 finalColor;

bool has(float flags, float bit) {
  return mod(floor(flags / bit), 2.0) > 0.5;
}

vec4 over(vec4 top, float cover, vec4 under) {
  vec4 t = vec4(top.rgb * top.a, top.a) * cover;
  return t + under * (1.0 - t.a);
}

float dash(vec2 p) {
  return step(mod(p.x + p.y, 8.0), 4.0);
}

void main(void) {
  float radius = min(vParams.x, min(vHalf.x, vHalf.y));
  float linePx = vParams.y;
  float ringPx = vParams.z;
  float flags = vParams.w;
  vec2 q = abs(vLocal) - vHalf + vec2(radius);
  float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
  float aa = max(fwidth(d) * 0.5, 0.0001);
  float inside = 1.0 - smoothstep(-aa, aa, d);

  vec4 color = vec4(vFill.rgb * vFill.a, vFill.a) * inside;
  if (has(flags, 1.0)) {
    vec4 tex = vec4(0.0);
    int id = int(floor(vTextureId + 0.5));
    ${sample}
    color = tex * inside;
    if (has(flags, 8.0)) {
      vec2 t = vUV * vTexels;
      vec2 w = fwidth(t);
      vec2 g = abs(fract(t + 0.5) - 0.5) / max(w, vec2(0.0001));
      float grid = (1.0 - min(min(g.x, g.y), 1.0)) * step(max(w.x, w.y), 0.25);
      color = over(vec4(0.0, 0.0, 0.0, 0.45), grid * inside, color);
    }
  }
  if (linePx > 0.0 && vLine.a > 0.0) {
    float band = inside * smoothstep(-linePx - aa, -linePx + aa, d);
    if (has(flags, 2.0)) band *= dash(vLocal);
    color = over(vLine, band, color);
  }
  if (ringPx > 0.0 && vRing.a > 0.0) {
    float gap = ${RING_GAP.toFixed(1)};
    float band = smoothstep(gap - aa, gap + aa, d) * (1.0 - smoothstep(gap + ringPx - aa, gap + ringPx + aa, d));
    if (has(flags, 4.0)) band *= dash(vLocal);
    color = over(vRing, band, color);
  }
  finalColor = color * vAlpha;
}
`;
}

class CardShader extends Shader {
  constructor(readonly maxTextures: number) {
    super({
      glProgram: GlProgram.from({ vertex, fragment: fragment(maxTextures), name: "card-batch" }),
      resources: { batchSamplers: getBatchSamplersUniformGroup(maxTextures) },
    });
  }
}

let shared: CardShader | null = null;

// Textures per batch. Each one is a branch of the fragment stage; on a software GPU sixteen
// doubled the frame time against four, while more draws cost next to nothing.
const MOST_TEXTURES = 4;

export class CardBatcher extends Batcher {
  static extension = { type: [ExtensionType.Batcher], name: "card" } as const;
  name = "card";
  vertexSize = VERTEX;
  geometry: Geometry = new CardGeometry();
  shader: Shader;

  constructor(options: { maxTextures: number }) {
    const maxTextures = Math.min(options.maxTextures, MOST_TEXTURES);
    super({ maxTextures });
    if (!shared || shared.maxTextures !== maxTextures) shared = new CardShader(maxTextures);
    this.shader = shared;
  }

  packAttributes(): void {
    // Cards are always quads.
  }

  packQuadAttributes(quad: BatchableQuadElement, f32: Float32Array, u32: Uint32Array, index: number, textureId: number): void {
    const element = quad as BatchableCard;
    const c = element.view.card;
    const { a, b, c: mc, d, tx, ty } = element.transform;
    const scale = Math.sqrt(Math.abs(a * d - b * mc)) || 1;
    const alpha = ((element.color >>> 24) & 255) / 255;
    // The quad grows by the ring, so the ring can be drawn outside the box.
    const pad = c.ringPx > 0 && c.ring >>> 24 ? (c.ringPx + RING_GAP + 1) / scale : 0;
    const hw = c.width / 2;
    const hh = c.height / 2;
    const cx = c.x + hw;
    const cy = c.y + hh;
    const [u0, v0, u1, v1] = c.img;
    const src = element.texture.source;
    const texW = (u1 - u0) * src.pixelWidth;
    const texH = (v1 - v0) * src.pixelHeight;
    const du = hw > 0 ? ((u1 - u0) / (2 * hw)) * pad : 0;
    const dv = hh > 0 ? ((v1 - v0) / (2 * hh)) * pad : 0;
    const corners = [
      [-1, -1, u0 - du, v0 - dv],
      [1, -1, u1 + du, v0 - dv],
      [1, 1, u1 + du, v1 + dv],
      [-1, 1, u0 - du, v1 + dv],
    ] as const;
    for (const [sx, sy, u, v] of corners) {
      const lx = sx * (hw + pad);
      const ly = sy * (hh + pad);
      const x = cx + lx;
      const y = cy + ly;
      f32[index++] = a * x + mc * y + tx;
      f32[index++] = b * x + d * y + ty;
      f32[index++] = lx * scale;
      f32[index++] = ly * scale;
      f32[index++] = hw * scale;
      f32[index++] = hh * scale;
      f32[index++] = u;
      f32[index++] = v;
      u32[index++] = c.fill;
      u32[index++] = c.line;
      u32[index++] = c.ring;
      f32[index++] = c.radius * scale;
      f32[index++] = c.linePx;
      f32[index++] = c.ringPx;
      f32[index++] = c.flags;
      f32[index++] = texW;
      f32[index++] = texH;
      f32[index++] = textureId;
      f32[index++] = alpha;
    }
  }

  _updateMaxTextures(most: number): void {
    const maxTextures = Math.min(most, MOST_TEXTURES);
    if (this.shader === shared && shared.maxTextures === maxTextures) return;
    shared = new CardShader(maxTextures);
    this.shader = shared;
  }

}

class CardPipe implements RenderPipe<CardView> {
  static extension = { type: [ExtensionType.WebGLPipes], name: "card" } as const;
  constructor(private readonly renderer: Renderer) {}

  private gpu(view: CardView): BatchableCard {
    const held = view._gpuData[this.renderer.uid] as BatchableCard | undefined;
    if (held) return held;
    const b = new BatchableCard();
    b.view = view;
    b.transform = view.groupTransform;
    b.bounds = view.bounds;
    b.texture = view.texture;
    view._gpuData[this.renderer.uid] = b as never;
    return b;
  }

  addRenderable(view: CardView, set: InstructionSet): void {
    const b = this.gpu(view);
    b.texture = view.texture;
    this.renderer.renderPipes.batch.addToBatch(b, set);
  }

  updateRenderable(view: CardView): void {
    const b = this.gpu(view);
    b._batcher?.updateElement(b);
  }

  validateRenderable(view: CardView): boolean {
    const b = this.gpu(view);
    return !b._batcher?.checkAndUpdateTexture(b, view.texture);
  }

  destroy(): void {}
}

let registered = false;
/** Adds the card batcher and its pipe to the library, once, before a renderer is made. */
export function registerCards(): void {
  if (registered) return;
  registered = true;
  extensions.add(CardBatcher as never, CardPipe as never);
}

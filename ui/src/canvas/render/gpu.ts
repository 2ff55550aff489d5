// The texture cache's GPU side on the library's WebGL renderer. A picture cut into strips gets
// its texture allocated at full size once, then filled a strip range at a time with sub-image
// uploads by our own "strips" uploader.
import { ExtensionType, ImageSource, Texture, TextureSource, extensions, type ALPHA_MODES, type Renderer } from "pixi.js";
import type { Pixels } from "../../media";
import { shut, type Decoded, type Gpu } from "./cache";

interface GlTexture {
  texture: WebGLTexture;
  target: number;
  width: number;
  height: number;
  internalFormat: number;
  format: number;
  type: number;
}

/** A texture filled strip by strip; `to` is how far the next upload goes. */
export class StripSource extends TextureSource {
  override uploadMethodId = "strips";
  to = 0;
  // Strips on this GPU texture so far; reset when the context makes the texture again.
  filled = new WeakMap<GlTexture, number>();

  constructor(readonly decoded: Decoded) {
    super({ width: decoded.width, height: decoded.height, resolution: 1, autoGenerateMipmaps: true, alphaMode: alphaOf(decoded.strips![0]!) });
  }
}

// Bitmaps come premultiplied; plain pixels are premultiplied as they upload.
const alphaOf = (p: Pixels): ALPHA_MODES => ("close" in p ? "premultiplied-alpha" : "premultiply-alpha-on-upload");

const stripsUploader = {
  extension: { type: ExtensionType.TextureUploaderWebGL, name: "strips" },
  id: "strips",
  upload(source: StripSource, gl: GlTexture, ctx: WebGL2RenderingContext) {
    const d = source.decoded;
    if (gl.width !== d.width || gl.height !== d.height) {
      ctx.texImage2D(gl.target, 0, gl.internalFormat, d.width, d.height, 0, gl.format, gl.type, null);
      gl.width = d.width;
      gl.height = d.height;
      source.filled.set(gl, 0);
    }
    const rows = d.stripRows ?? d.height;
    for (let i = source.filled.get(gl) ?? 0; i < source.to; i++) {
      const strip = d.strips![i]!;
      ctx.texSubImage2D(gl.target, 0, 0, i * rows, d.width, strip.height, gl.format, gl.type, strip);
    }
    source.filled.set(gl, source.to);
  },
};

let registered = false;
export function registerStrips(): void {
  if (registered) return;
  registered = true;
  extensions.add(stripsUploader as never);
}

export class PixiGpu implements Gpu<Texture> {
  constructor(private readonly renderer: Renderer) {}

  lost(): boolean {
    const gl = (this.renderer as { gl?: WebGL2RenderingContext }).gl;
    return !gl || gl.isContextLost();
  }

  make(d: Decoded): Texture {
    const source = d.strips
      ? new StripSource(d)
      : // Pixels upload through the same path as a bitmap.
        new ImageSource({ resource: d.bitmap as ImageBitmap, autoGenerateMipmaps: true, alphaMode: alphaOf(d.bitmap!) });
    source.style.scaleMode = "linear";
    source.style.mipmapFilter = "linear";
    return new Texture({ source });
  }

  fill(texture: Texture, _d: Decoded, _from: number, to: number): void {
    const source = texture.source;
    if (source instanceof StripSource) {
      source.to = to;
      // Mip levels only once the whole picture is there.
      source.autoGenerateMipmaps = to === source.decoded.strips!.length;
    }
    if (this.resident(texture)) source.update();
    else this.renderer.texture.initSource(source);
  }

  resident(texture: Texture): boolean {
    return !this.lost() && !!(texture.source as unknown as { _gpuData: Record<number, unknown> })._gpuData[this.renderer.uid];
  }

  /**
   * Whether this GPU takes a bitmap made elsewhere: some web views refuse any bitmap a worker
   * made (the upload fails and the texture samples black), though they take its pixels.
   */
  takes(bitmap: ImageBitmap): boolean {
    const gl = (this.renderer as { gl?: WebGL2RenderingContext }).gl;
    if (!gl || gl.isContextLost()) return true;
    // Earlier errors are not this upload's.
    for (let i = 0; i < 8 && gl.getError() !== gl.NO_ERROR; i++);
    const bound = gl.getParameter(gl.TEXTURE_BINDING_2D) as WebGLTexture | null;
    const probe = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, probe);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
    const ok = gl.getError() === gl.NO_ERROR;
    gl.bindTexture(gl.TEXTURE_2D, bound);
    gl.deleteTexture(probe);
    return ok;
  }

  free(texture: Texture, d: Decoded | null): void {
    texture.destroy(true);
    shut(d?.bitmap);
    d?.strips?.forEach(shut);
  }
}

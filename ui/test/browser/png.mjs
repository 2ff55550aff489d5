// PNGs made at test time.
import { deflateSync } from "node:zlib";

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** A PNG of one colour, or of the colour `at(x, y)` answers for each pixel. */
export function png(width, height, [r, g, b, a] = [40, 90, 160, 255], at) {
  const plain = Buffer.alloc(1 + width * 4);
  for (let x = 0; x < width; x++) plain.set([r, g, b, a], 1 + x * 4);
  const rowOf = (y) => {
    if (!at) return plain;
    const row = Buffer.alloc(1 + width * 4);
    for (let x = 0; x < width; x++) row.set(at(x, y), 1 + x * 4);
    return row;
  };
  const raw = Buffer.concat(Array.from({ length: height }, (_, y) => rowOf(y)));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 1 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

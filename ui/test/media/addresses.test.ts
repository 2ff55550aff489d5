import { describe, expect, it } from "vitest";
import { NOT_HERE, fileAddress, hashOf, mediaReady, pictureAddress, revisionOf, sizeFor, sources, withRevision } from "../../src/media";

const HASH = "0f".repeat(32);
const PATH = `images/${HASH}.png`;

describe("media addresses", () => {
  it.each([
    [120, 2, 256],
    [200, 2, 512],
    [100, 1, 128],
    [1500, 2, 2048],
    [3000, 1, 2048],
    [64, 2, 128],
  ])("%d CSS px at ratio %d give %d", (css, ratio, size) => expect(sizeFor(css, ratio)).toBe(size));

  it("says a picture is not on this computer in the platform's words", () => expect(NOT_HERE).toBe("Not on this computer"));

  it("builds size, file and picture addresses", () => {
    expect(pictureAddress(PATH, sizeFor(120, 2), true)).toBe(`quorvella://localhost/img/${HASH}/256`);
    expect(pictureAddress("uploads/Scene plan/a b.png", 512, true)).toBe("quorvella://localhost/uploads%2FScene%20plan%2Fa%20b.png");
    expect(fileAddress(PATH, false)).toBe(PATH);
    expect(fileAddress("data:image/png;base64,AA", true)).toBe("data:image/png;base64,AA");
    expect(fileAddress("quorvella://localhost/people/usr_1/photo", true)).toBe("quorvella://localhost/people/usr_1/photo");
    expect(hashOf(`x/${HASH.toUpperCase()}.JPG`)).toBe(HASH);
    expect(hashOf(`x/${HASH}`)).toBeUndefined();
    expect(hashOf(`data:${HASH}.png`)).toBeUndefined();
    expect(sources(PATH, `thumbs/${HASH}.webp`, 512, true)).toEqual([
      `quorvella://localhost/img/${HASH}/512`,
      `quorvella://localhost/thumbs%2F${HASH}.webp`,
      `quorvella://localhost/images%2F${HASH}.png`,
    ]);
    expect(sources("uploads/a.png", null, 512, true)).toEqual(["quorvella://localhost/uploads%2Fa.png"]);
  });

  it.each([
    ["quorvella://localhost/img/h/512", 0, "quorvella://localhost/img/h/512"],
    ["quorvella://localhost/img/h/512", 2, "quorvella://localhost/img/h/512?r=2"],
    ["quorvella://localhost/account/photo?v=3", 1, "quorvella://localhost/account/photo?v=3&r=1"],
    ["data:image/svg+xml,x", 4, "data:image/svg+xml,x"],
  ])("%s at revision %d is %s", (address, n, out) => expect(withRevision(address, n)).toBe(out));

  it("reloads the page's pictures of a hash on each media_ready: two give r=2", () => {
    const root = document.createElement("div");
    root.innerHTML = `<img src="quorvella://localhost/img/${HASH}/512"><img src="other.png"><img src="data:${HASH}">`;
    mediaReady(HASH, root);
    mediaReady(HASH.toUpperCase(), root);
    const [a, b, c] = [...root.querySelectorAll("img")].map((i) => i.getAttribute("src"));
    expect([a, b, c]).toEqual([`quorvella://localhost/img/${HASH}/512?r=2`, "other.png", `data:${HASH}`]);
    expect(revisionOf(HASH)).toBe(2);
  });
});

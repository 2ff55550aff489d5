// Waits on the page's frames, for the benchmarks that time them.

/** The next frame's start, as requestAnimationFrame gives it. */
export const frame = () => new Promise<number>((done) => requestAnimationFrame(done));

// The first task after the frame in hand has been drawn: a message sent from the frame's own
// callback waits until its style, layout and paint are done.
const channel = new MessageChannel();
let drawn: (at: number) => void = () => {};
channel.port1.onmessage = () => drawn(performance.now());
/** The moment the frame in hand has been drawn. */
export const afterDrawing = () => new Promise<number>((done) => ((drawn = done), channel.port2.postMessage(0)));

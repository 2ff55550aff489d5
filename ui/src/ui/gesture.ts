// Whether a canvas drag, pan or marquee is running: the film window's keys that would swap the
// view under it (⌘W, ⌘E) wait until it ends. One canvas view takes the pointer at a time.

let running = 0;

export const canvasGesture = {
  get running(): boolean {
    return running > 0;
  },
  /** Marks a gesture as begun; answers its end. */
  begin(): () => void {
    running += 1;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      running -= 1;
    };
  },
};

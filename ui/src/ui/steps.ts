// When each step of the page's two histories (the canvas's, the film's) was done or taken back:
// Ctrl+Z on a canvas takes back whichever came last, so a picture deleted in Generate after a
// card was placed comes back before the placement is undone.

const stamps = new WeakMap<object, number>();
let clock = 0;

export const steps = {
  /** Marks `entry` as the latest step. */
  stamp(entry: object): void {
    stamps.set(entry, ++clock);
  },
  /** When `entry` was last marked; 0 for none. */
  at(entry: object | undefined): number {
    return entry ? (stamps.get(entry) ?? 0) : 0;
  },
};

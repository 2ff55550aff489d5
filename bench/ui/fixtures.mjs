// One 4000×3000 PNG for the decode benchmark, made once per run.
import { png } from "../../ui/test/browser/png.mjs";

let made;
export const picture = () => (made ??= png(4000, 3000, [90, 120, 160, 255]));

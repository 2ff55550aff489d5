// Imported first, as the page's entry does: the mock back end starts loading while the rest of
// the page's script is still being read.
import { backend } from "../../ui/src/commands/backend";

export const ready = backend();

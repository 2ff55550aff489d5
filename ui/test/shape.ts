/** Where a value differs from a contract shape (see contract/commands.json), or "" when it fits. */
export function misfit(value: unknown, shape: unknown, at = "result"): string {
  if (typeof shape === "string") {
    const kinds = shape.split("|");
    const kind =
      value === null ? "null" : Array.isArray(value) ? "array" : Number.isInteger(value) ? "integer" : typeof value;
    if (kinds.includes("any") || kinds.includes(kind) || (kind === "integer" && kinds.includes("number"))) return "";
    return `${at}: ${JSON.stringify(value)} is not ${shape}`;
  }
  if (Array.isArray(shape)) {
    if (shape.length === 1) {
      if (!Array.isArray(value)) return `${at}: not a list`;
      for (let i = 0; i < value.length; i++) {
        const m = misfit(value[i], shape[0], `${at}[${i}]`);
        if (m) return m;
      }
      return "";
    }
    const misses = shape.map((s) => misfit(value, s, at));
    return misses.includes("") ? "" : misses.join("; ");
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return `${at}: not an object`;
  const obj = value as Record<string, unknown>;
  const keys = Object.entries(shape as Record<string, unknown>);
  const wanted = keys.map(([k]) => k.replace(/\?$/, ""));
  const extra = Object.keys(obj).filter((k) => !wanted.includes(k));
  if (extra.length) return `${at}: unexpected keys ${extra.join(", ")}`;
  for (const [k, s] of keys) {
    const name = k.replace(/\?$/, "");
    if (!(name in obj)) {
      if (k.endsWith("?")) continue;
      return `${at}.${name}: missing`;
    }
    const m = misfit(obj[name], s, `${at}.${name}`);
    if (m) return m;
  }
  const order = Object.keys(obj);
  const expected = wanted.filter((k) => k in obj);
  if (order.join() !== expected.join()) return `${at}: keys in order ${order.join(", ")}, not ${expected.join(", ")}`;
  return "";
}

import contract from "../../contract/commands.json";

/** How the write queue orders a command. */
export type CommandSet = "read" | "independent" | "direct" | "raw" | "queued";

export interface CommandEntry {
  name: string;
  op: string;
  set: CommandSet;
  /** Argument keys in order; absent for the raw-byte commands. */
  args?: string[];
  /** Request headers of a raw-byte command. */
  headers?: string[];
  result?: unknown;
}

export const COMMANDS = contract.commands as CommandEntry[];

const BY_NAME = new Map(COMMANDS.map((c) => [c.name, c]));

export function commandSet(name: string): CommandSet | undefined {
  return BY_NAME.get(name)?.set;
}

export function commandEntry(name: string): CommandEntry | undefined {
  return BY_NAME.get(name);
}

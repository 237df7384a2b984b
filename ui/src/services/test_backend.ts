import { set_backend } from "./backend";

export type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

// A stand-in for the program: answers calls from a handler and records them.
export function fake_backend(handler: Handler) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  set_backend({
    invoke: async (cmd, args) => {
      const record = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: record });
      return handler(cmd, record);
    },
    listen: () => () => {},
  });
  return calls;
}

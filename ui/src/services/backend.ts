import { IpcClient, type EventHandler } from "./ipc";
import { Store } from "./store";

// How the page reaches the program. Tests put a stand-in here.
export interface Backend {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): () => void;
}

let backend: Backend | null = null;

// True once the program has refused the page's socket: the page has no session.
export const session_refused = new Store(false);

function page_backend(): Backend {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const client = new IpcClient(`${scheme}//${location.host}/ipc`, undefined, () => session_refused.set(true));
  return {
    invoke: (cmd, args) => client.call(cmd, args),
    listen: (event, handler) => client.listen(event, handler),
  };
}

export function current_backend(): Backend {
  backend ??= page_backend();
  return backend;
}

export function set_backend(replacement: Backend): void {
  backend = replacement;
}

export function listen(event: string, handler: EventHandler): () => void {
  return current_backend().listen(event, handler);
}

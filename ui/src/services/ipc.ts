// The one WebSocket between the page and the program: calls answered by id, events pushed.
import { as_failure, type Failure } from "./failure";

export type EventHandler = (payload: unknown) => void;

interface SocketLike {
  readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: Event) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

interface Pending {
  resolve: (value: unknown) => void;
  // Rejections carry the back end's failure as it came: its code, values and text when it
  // has a code, else its text alone.
  reject: (failure: string | Failure) => void;
}

const OPEN = 1;
export const CONNECTION_LOST = "与 Qalo Desktop 的连接已断开";
const FIRST_RETRY_MS = 250;
const LAST_RETRY_MS = 5000;

export class IpcClient {
  private socket: SocketLike | null = null;
  private next_id = 1;
  private pending = new Map<number, Pending>();
  private queued: { id: number; frame: string }[] = [];
  private handlers = new Map<string, Set<EventHandler>>();
  private retry_ms = FIRST_RETRY_MS;
  private retry_timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private ever_opened = false;

  // `on_refused` runs when the first socket closes without opening: the program refused this
  // page's session (the browser sees only a close), and asking again would be refused again.
  constructor(
    private readonly url: string,
    private readonly factory: SocketFactory = (u) => new WebSocket(u),
    private readonly on_refused: () => void = () => {},
  ) {}

  call(cmd: string, args: unknown = {}): Promise<unknown> {
    if (this.closed) return Promise.reject(CONNECTION_LOST);
    const id = this.next_id++;
    const frame = JSON.stringify({ id, cmd, args });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      if (this.socket?.readyState === OPEN) {
        this.socket.send(frame);
      } else {
        this.queued.push({ id, frame });
        this.connect();
      }
    });
  }

  listen(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    this.connect();
    return () => {
      this.handlers.get(event)?.delete(handler);
    };
  }

  // Opens the socket unless one is open, opening or waiting for its retry.
  connect(): void {
    if (this.closed || this.socket || this.retry_timer) return;
    let socket: SocketLike;
    try {
      socket = this.factory(this.url);
    } catch {
      this.fail_all();
      this.schedule_retry();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.ever_opened = true;
      this.retry_ms = FIRST_RETRY_MS;
      const frames = this.queued;
      this.queued = [];
      for (const { frame } of frames) socket.send(frame);
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onerror = () => {};
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (!this.ever_opened) {
        this.close();
        this.on_refused();
        return;
      }
      // A drop after a good session: the program may come back.
      this.fail_all();
      this.schedule_retry();
    };
  }

  close(): void {
    this.closed = true;
    if (this.retry_timer) clearTimeout(this.retry_timer);
    this.retry_timer = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.fail_all();
  }

  private schedule_retry(): void {
    if (this.closed) return;
    const wait = this.retry_ms;
    this.retry_ms = Math.min(this.retry_ms * 2, LAST_RETRY_MS);
    this.retry_timer = setTimeout(() => {
      this.retry_timer = null;
      // Only worth reopening for somebody: a waiting call or an event listener.
      if (this.queued.length > 0 || this.handlers.size > 0) this.connect();
    }, wait);
  }

  // Every call in flight or waiting is answered exactly once: here, with the loss.
  private fail_all(): void {
    const pending = this.pending;
    this.pending = new Map();
    this.queued = [];
    for (const p of pending.values()) p.reject(CONNECTION_LOST);
  }

  private receive(data: unknown): void {
    if (typeof data !== "string") return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof frame !== "object" || frame === null) return;
    const record = frame as Record<string, unknown>;
    if (typeof record.event === "string") {
      for (const handler of [...(this.handlers.get(record.event) ?? [])]) {
        try {
          handler(record.payload);
        } catch (error) {
          console.warn("[ipc] event handler failed", error);
        }
      }
      return;
    }
    if (typeof record.id !== "number") return;
    const pending = this.pending.get(record.id);
    if (!pending) return;
    this.pending.delete(record.id);
    if (!("error" in record)) {
      pending.resolve(record.ok ?? null);
      return;
    }
    const text = typeof record.error === "string" ? record.error : JSON.stringify(record.error);
    const coded = as_failure(record.failure);
    pending.reject(coded ?? text);
  }
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CONNECTION_LOST, IpcClient } from "./ipc";

class FakeSocket {
  static made: FakeSocket[] = [];
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: ((ev: Event) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.drop();
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({} as CloseEvent);
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) } as MessageEvent);
  }
}

const latest = () => FakeSocket.made[FakeSocket.made.length - 1]!;

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.made = [];
});
afterEach(() => vi.useRealTimers());

function client(on_refused = () => {}) {
  return new IpcClient("ws://127.0.0.1:1/ipc", (url) => new FakeSocket(url), on_refused);
}

describe("IpcClient", () => {
  it("sends calls made before the socket opened and answers each by id", async () => {
    const ipc = client();
    const a = ipc.call("autostart_status");
    const b = ipc.call("app_settings_get", { key: "locale" });
    expect(FakeSocket.made).toHaveLength(1);
    latest().open();
    expect(latest().sent).toEqual([
      { id: 1, cmd: "autostart_status", args: {} },
      { id: 2, cmd: "app_settings_get", args: { key: "locale" } },
    ]);
    latest().receive({ id: 2, error: "Command app_settings_get not found" });
    latest().receive({ id: 1, ok: false });
    await expect(a).resolves.toBe(false);
    await expect(b).rejects.toBe("Command app_settings_get not found");
  });

  it("treats an answer without a result as null", async () => {
    const ipc = client();
    const call = ipc.call("app_settings_set", { key: "x", value: "y" });
    latest().open();
    latest().receive({ id: 1 });
    await expect(call).resolves.toBeNull();
  });

  it("fails every open call when the socket drops, then reconnects with backoff", async () => {
    const refused = vi.fn();
    const ipc = client(refused);
    ipc.listen("quick-capture", () => {});
    const open_call = ipc.call("list_ai_jobs");
    latest().open();
    latest().drop();
    await expect(open_call).rejects.toBe(CONNECTION_LOST);
    expect(FakeSocket.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(250);
    expect(FakeSocket.made).toHaveLength(2);
    latest().drop();
    await vi.advanceTimersByTimeAsync(499);
    expect(FakeSocket.made).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.made).toHaveLength(3);
    latest().open();
    const later = ipc.call("autostart_status");
    latest().receive({ id: 2, ok: true });
    await expect(later).resolves.toBe(true);
    expect(refused).not.toHaveBeenCalled();
  });

  it("fails a call waiting for a socket that never opens", async () => {
    const ipc = client();
    const call = ipc.call("autostart_status");
    latest().drop();
    await expect(call).rejects.toBe(CONNECTION_LOST);
  });

  it("gives up when the first socket is refused, and says so once", async () => {
    const refused = vi.fn();
    const ipc = client(refused);
    ipc.listen("quick-capture", () => {});
    const call = ipc.call("autostart_status");
    latest().drop();
    await expect(call).rejects.toBe(CONNECTION_LOST);
    await vi.advanceTimersByTimeAsync(60_000);
    await expect(ipc.call("list_ai_jobs")).rejects.toBe(CONNECTION_LOST);
    expect(FakeSocket.made).toHaveLength(1);
    expect(refused).toHaveBeenCalledTimes(1);
  });

  it("delivers events to their listeners until they stop", () => {
    const ipc = client();
    const seen: unknown[] = [];
    const stop = ipc.listen("weixin-received", (payload) => seen.push(payload));
    latest().open();
    latest().receive({ event: "weixin-received", payload: { count: 1 } });
    latest().receive({ event: "other", payload: 2 });
    stop();
    latest().receive({ event: "weixin-received", payload: 3 });
    expect(seen).toEqual([{ count: 1 }]);
  });
});

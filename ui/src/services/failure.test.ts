import { afterEach, describe, expect, it } from "vitest";
import { call_command } from "./call";
import { set_backend } from "./backend";
import { IpcClient } from "./ipc";
import { language } from "./language";

// The program's side of the socket: it answers every call with `reply` (less the id).
function answering(reply: Record<string, unknown>) {
  const client = new IpcClient("ws://x/ipc", () => {
    const socket = {
      readyState: 1,
      onopen: null as ((ev: Event) => void) | null,
      onclose: null,
      onerror: null,
      onmessage: null as ((ev: MessageEvent) => void) | null,
      send(frame: string) {
        const { id } = JSON.parse(frame) as { id: number };
        queueMicrotask(() => socket.onmessage?.({ data: JSON.stringify({ id, ...reply }) } as MessageEvent));
      },
      close() {},
    };
    queueMicrotask(() => socket.onopen?.(new Event("open")));
    return socket;
  });
  set_backend({ invoke: (cmd, args) => client.call(cmd, args), listen: () => () => {} });
}

const refusal = (code: string, params: Record<string, string>, text: string) => ({ error: text, failure: { code, params, text } });

const run_failed = refusal("analysis.run_failed", { run: "3", detail: "数据库正忙，请稍后重试" }, "分析运行 #3 失败：数据库正忙，请稍后重试");

describe("a failed call", () => {
  afterEach(() => language.set("zh-CN"));

  const cases: [string, Record<string, unknown>, string, string][] = [
    ["a code the catalogue knows, with its values", run_failed, "en-US", "Analysis run #3 failed: The database is busy; try again shortly"],
    ["the same in Chinese", run_failed, "zh-CN", "分析运行 #3 失败：数据库正忙，请稍后重试"],
    ["a value holding another text of the back end", refusal("SYNC_FOLDER_UNAVAILABLE", { detail: "请先连接同步文件夹" }, "请先连接同步文件夹"),
      "en-US", "Connect a sync folder first"],
    ["a database condition", refusal("db.busy", {}, "数据库正忙，请稍后重试"), "en-US", "The database is busy; try again shortly"],
    ["a code the catalogue does not know", refusal("works.no_such_rule", {}, "请先连接同步文件夹"), "en-US", "Connect a sync folder first"],
    ["no code", { error: "migration error: 请先连接同步文件夹" }, "en-US", "Connect a sync folder first"],
    ["a broken failure object", { error: "请先连接同步文件夹", failure: { code: 7 } }, "en-US", "Connect a sync folder first"],
  ];
  it.each(cases)("shows %s in the page's language", async (_name, reply, lang, shown) => {
    answering(reply);
    language.set(lang as "zh-CN" | "en-US");
    await expect(call_command("anything")).rejects.toBe(shown);
  });
});

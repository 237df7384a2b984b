// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { useRef, useState, type KeyboardEvent } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Work } from "../../api/matters";
import type { Session } from "../../api/qa";
import { language, translate } from "../../services/i18n";
import { fake_backend } from "../../services/test_backend";
import { draft_of, keep_draft, qa_kept, type ExpertFocus } from "./qa_memory";
import { useConversation } from "./use_conversation";
import { useQaSend } from "./use_qa_send";
import { useRemoval } from "./use_removal";
import { useScopePicker } from "./use_scope_picker";

const NO_EXPERT: ExpertFocus = { on: false, id: null, label: "" };

function session(id: number, extra: Partial<Session> = {}): Session {
  return { id, title: "", scope_json: "[4]", expert_scoped: 0, expert_id: null, expert_label: null, ...extra } as Session;
}

const turn = (id: number, session_id: number, question = "问") => ({ id, session_id, question, status: "completed", scope_json: "[]" });

beforeEach(() => {
  qa_kept.set({ drafts: {}, positions: {} });
  language.set("zh-CN");
});

describe("the conversation", () => {
  it("keeps the draft of the conversation left and takes up the draft of the one opened", async () => {
    fake_backend(() => [turn(1, 9)]);
    keep_draft("9", { question: "上次没问完", scope: [2], expert_id: null });
    const { result } = renderHook(() => useConversation());
    act(() => result.current.set_question("新问题"));
    await act(() => result.current.open_session(session(9)));
    expect(draft_of("new")).toEqual({ question: "新问题", scope: [], expert_id: null });
    expect([result.current.current, result.current.question, result.current.scope]).toEqual([9, "上次没问完", [2]]);
    expect(result.current.turns.map((row) => row.id)).toEqual([1]);
    act(() => result.current.start_new());
    expect([result.current.current, result.current.question, result.current.turns]).toEqual([null, "新问题", []]);
    expect(draft_of("9")?.question).toBe("上次没问完");
  });

  it("drops the turns of a session left before they came", async () => {
    let answer: (rows: unknown) => void = () => {};
    fake_backend(() => new Promise((resolve) => (answer = resolve)));
    const { result } = renderHook(() => useConversation());
    let opening: Promise<void> = Promise.resolve();
    act(() => {
      opening = result.current.open_session(session(9));
    });
    act(() => result.current.start_new());
    await act(async () => {
      answer([turn(1, 9)]);
      await opening;
    });
    expect([result.current.current, result.current.turns, result.current.loading]).toEqual([null, [], false]);
  });

  it.each([
    ["the expert of a scoped session was deleted", () => [], session(9, { expert_scoped: 1 }), translate("qa.expertDeleted")],
    ["its turns cannot be read", () => { throw "数据库未初始化"; }, session(9), "数据库未初始化"],
  ])("says so when %s", async (_name, handler, opened, notice) => {
    fake_backend(handler);
    const { result } = renderHook(() => useConversation());
    await act(() => result.current.open_session(opened));
    expect(result.current.notice).toBe(notice);
  });
});

// The conversation's members a hook changes, kept as the view keeps them.
function useTalk(initial: { question?: string; scope?: number[]; current?: number | null; expert?: ExpertFocus } = {}) {
  const [question, set_question] = useState(initial.question ?? "");
  const [scope, set_scope] = useState<number[]>(initial.scope ?? []);
  const [current, set_current] = useState<number | null>(initial.current ?? null);
  const [notice, set_notice] = useState("");
  const [started, set_started] = useState<unknown[]>([]);
  const box = useRef<HTMLTextAreaElement>(null);
  const expert = initial.expert ?? NO_EXPERT;
  const start_new = (keep?: unknown) => set_started((all) => [...all, keep ?? null]);
  return { question, set_question, scope, set_scope, current, set_current, notice, set_notice, box, expert, start_new, started };
}

const work = (id: number, title: string) => ({ id, title, archived_at: null }) as unknown as Work;
const key = (name: string, extra: object = {}) =>
  ({ key: name, shiftKey: false, preventDefault: () => {}, nativeEvent: { isComposing: false }, ...extra }) as unknown as KeyboardEvent<HTMLTextAreaElement>;

describe("the @ picker", () => {
  const works = [work(1, "Alpha 研究"), work(2, "Beta 随访"), work(3, "Alpha 二期")];

  function picker(scope: number[] = []) {
    let sent = 0;
    const hook = renderHook(() => {
      const talk = useTalk({ scope });
      return { talk, picker: useScopePicker(talk, works, () => {}, () => sent++) };
    });
    return { ...hook, sent: () => sent };
  }

  it("lists the works typed after @ that are not in focus yet, and Enter adds the highlighted one and takes the query out", () => {
    const { result } = picker([3]);
    act(() => result.current.picker.on_input("看看 @alp 的进展", 7));
    expect(result.current.picker.candidates.map((w) => w.id)).toEqual([1]);
    act(() => result.current.picker.on_key(key("Enter")));
    expect([result.current.talk.scope, result.current.talk.question, result.current.picker.open]).toEqual([[3, 1], "看看  的进展", false]);
  });

  it("moves the highlight round with the arrows", () => {
    const { result } = picker();
    act(() => result.current.picker.on_input("@", 1));
    act(() => result.current.picker.on_key(key("ArrowUp")));
    expect(result.current.picker.highlight).toBe(2);
    act(() => result.current.picker.on_key(key("ArrowDown")));
    expect(result.current.picker.highlight).toBe(0);
  });

  it.each([
    ["Enter alone", key("Enter"), 1],
    ["Shift+Enter", key("Enter", { shiftKey: true }), 0],
    ["Enter while composing", key("Enter", { nativeEvent: { isComposing: true } }), 0],
  ])("sends on %s only when no list is open", (_name, event, sends) => {
    const { result, sent } = picker();
    act(() => result.current.picker.on_input("一个问题", 4));
    act(() => result.current.picker.on_key(event));
    expect(sent()).toBe(sends);
  });

  it("refuses a work without a valid id", () => {
    const { result } = picker();
    act(() => result.current.picker.pick(work(0, "坏记录")));
    expect([result.current.talk.scope, result.current.talk.notice]).toEqual([[], translate("qa.invalidProject")]);
  });
});

describe("asking", () => {
  function asking(handler: (cmd: string, args: Record<string, unknown>) => unknown, blocked = false) {
    const calls = fake_backend(handler);
    const refreshed: (number | null)[] = [];
    const hook = renderHook(() => {
      const talk = useTalk({ question: "进度如何？", scope: [4] });
      return { talk, send: useQaSend(talk, async (id) => void refreshed.push(id), [6], blocked) };
    });
    return { ...hook, calls, refreshed };
  }

  it("makes the session of a new conversation, queues the question with its focus and asks for the answer", async () => {
    const { result, calls, refreshed } = asking((cmd) => {
      if (cmd === "create_qa_session") return session(31);
      if (cmd === "queue_qa_question") return { id: 77, scope_json: "[4,6]" };
      return { id: 5, status: "completed", command: "ask_workbench", result: null };
    });
    await act(() => result.current.send.send());
    expect(calls.map((call) => call.cmd)).toEqual(["create_qa_session", "queue_qa_question", "start_ai_job"]);
    expect(calls[1]?.args).toEqual({ sessionId: 31, question: "进度如何？", scope: [4, 6], expertId: null });
    expect([result.current.talk.current, result.current.talk.scope, result.current.talk.question]).toEqual([31, [4, 6], ""]);
    expect([refreshed, result.current.send.sending]).toEqual([[31, 31], false]);
  });

  it("tells the refusal and reads the session again", async () => {
    const { result, refreshed } = asking(() => {
      throw "当前没有可用模型";
    });
    await act(() => result.current.send.send());
    expect([result.current.talk.notice, result.current.talk.question, refreshed]).toEqual(["当前没有可用模型", "进度如何？", [null]]);
  });

  it("sends nothing while blocked", async () => {
    const { result, calls } = asking(() => null, true);
    await act(() => result.current.send.send());
    expect(calls).toEqual([]);
  });
});

describe("deleting the conversation", () => {
  function removal(handler: () => unknown) {
    const calls = fake_backend(handler);
    const refreshed: (number | null)[] = [];
    const hook = renderHook(() => {
      const talk = useTalk({ current: 12, expert: { on: true, id: 3, label: "王医生" } });
      return { talk, removal: useRemoval(talk, async (id) => void refreshed.push(id)) };
    });
    return { ...hook, calls, refreshed };
  }

  it("deletes the session and its draft, then begins anew with the same expert", async () => {
    keep_draft("12", { question: "草稿", scope: [], expert_id: 3 });
    const { result, calls, refreshed } = removal(() => null);
    act(() => result.current.removal.ask());
    expect(result.current.removal.asking).toBe(true);
    await act(() => result.current.removal.remove());
    expect(calls).toEqual([{ cmd: "delete_qa_session", args: { id: 12 } }]);
    expect([draft_of("12"), result.current.talk.started, refreshed, result.current.removal.asking]).toEqual([undefined, [{ id: 3, label: "王医生" }], [null], false]);
  });

  it("keeps the conversation and tells why when the deletion fails", async () => {
    const { result } = removal(() => {
      throw "会话不存在";
    });
    await act(() => result.current.removal.remove());
    expect([result.current.talk.started, result.current.talk.notice]).toEqual([[], "会话不存在"]);
  });
});

import { useState } from "react";
import { ask_workbench, create_qa_session, queue_qa_question, type Turn } from "../../api/qa";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { draft_key, draft_of, keep_draft, keep_last } from "./qa_memory";
import { scope_ids } from "./qa_rules";
import type { Conversation } from "./use_conversation";

/** Asking: the question queued in its session (made first when new) and answered by a job; a failed turn asked again. */
export type Asked = Pick<Conversation, "current" | "expert" | "scope" | "question" | "set_current" | "set_scope" | "set_question" | "set_notice">;

export function useQaSend(talk: Asked, refresh: (session: number | null) => Promise<void>, expert_projects: number[], blocked: boolean) {
  const { lang } = useI18n();
  const [sending, set_sending] = useState(false);
  const { current, expert, scope, question } = talk;

  const ask = async (turn_id: number, session: number) => {
    await refresh(session).catch(() => {});
    await ask_workbench(turn_id, lang);
  };

  // Both end by reading the session again, whatever happened.
  const asking = async (session: () => number | null, action: () => Promise<void>) => {
    talk.set_notice("");
    set_sending(true);
    try {
      await action();
    } catch (failure) {
      talk.set_notice(error_text(failure));
    } finally {
      await refresh(session()).catch(() => {});
      set_sending(false);
    }
  };

  const send = async () => {
    const text = question;
    if (blocked || sending || text.trim() === "") return;
    if (expert.on && expert.id === null) return;
    const key = draft_key(current, expert);
    let session = current;
    await asking(() => session, async () => {
      const focus = [...new Set([...scope, ...expert_projects])];
      const expertId = expert.on ? expert.id : null;
      if (session === null) {
        session = (await create_qa_session({ title: "", scope: focus, expertId })).id;
        keep_last(session);
        talk.set_current(session);
      }
      const turn = await queue_qa_question({ sessionId: session, question: text, scope: focus, expertId });
      if (draft_of(key)?.question === text) keep_draft(key, null);
      talk.set_scope(scope_ids(turn.scope_json));
      talk.set_question((now) => (now === text ? "" : now));
      await ask(turn.id, session);
    });
  };

  const retry = (turn: Turn) => asking(() => turn.session_id, () => ask(turn.id, turn.session_id));

  return { sending, send, retry };
}

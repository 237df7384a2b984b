import { useState } from "react";
import { delete_qa_session } from "../../api/qa";
import { error_text } from "../../services/call";
import { keep_draft } from "./qa_memory";
import type { Conversation } from "./use_conversation";

/** Deleting the open conversation after the user confirms; a new one begins with the same expert. */
export function useRemoval(talk: Pick<Conversation, "current" | "expert" | "start_new" | "set_notice">, refresh: (session: number | null) => Promise<void>) {
  const [asking, set_asking] = useState(false);

  const remove = async () => {
    const { current, expert } = talk;
    if (current === null) return;
    const had = expert.on ? { id: expert.id, label: expert.label } : undefined;
    try {
      await delete_qa_session(current);
      keep_draft(String(current), null);
      set_asking(false);
      talk.start_new(had);
      await refresh(null);
    } catch (failure) {
      set_asking(false);
      talk.set_notice(error_text(failure));
    }
  };

  return { asking, ask: () => set_asking(true), cancel: () => set_asking(false), remove };
}

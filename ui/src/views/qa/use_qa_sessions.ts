import { useCallback, useEffect, useState } from "react";
import { list_qa_sessions, list_qa_turns, type Session } from "../../api/qa";
import { useNewest } from "../../services/newest";
import type { Conversation } from "./use_conversation";

const REFRESH_MS = 2200;

/** The history of conversations, read again with the open session's turns; only the newest reading lands. */
export function useQaSessions({ newest: conversation, set_turns }: Pick<Conversation, "newest" | "set_turns">) {
  const [sessions, set_sessions] = useState<Session[]>([]);
  const readings = useNewest();

  const refresh = useCallback(async (session: number | null) => {
    const newest = readings.begin();
    const same = conversation.watch();
    const stale = () => !newest() || !same();
    const rows = await list_qa_sessions();
    if (stale()) return;
    set_sessions(rows);
    if (session !== null) {
      const listed = await list_qa_turns(session);
      if (!stale()) set_turns(listed);
    }
  }, [readings, conversation]);

  return { sessions, set_sessions, refresh };
}

/** While the view is ready and no session is being opened, the open conversation is read again. */
export function useSessionPoll(ready: boolean, loading: boolean, current: number | null, refresh: (session: number | null) => Promise<void>) {
  useEffect(() => {
    if (!ready) return;
    const timer = setInterval(() => {
      if (!loading) refresh(current).catch(() => {});
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [ready, loading, current, refresh]);
}

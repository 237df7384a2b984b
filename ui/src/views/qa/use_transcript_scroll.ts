import { useEffect, useRef } from "react";
import type { Turn } from "../../api/qa";
import { keep_position, position_of } from "./qa_memory";

const FOLLOW_PX = 90;

/** The transcript follows its end unless the user scrolled up; a session opened again returns where it was left. */
export function useTranscriptScroll(current: number | null, turns: Turn[], loading: boolean) {
  const transcript = useRef<HTMLDivElement>(null);
  // The session whose stored position waits for its turns to be drawn.
  const restoring = useRef<number | null>(null);
  const following = useRef(true);
  const current_ref = useRef<number | null>(null);
  current_ref.current = current;

  useEffect(() => {
    const el = transcript.current;
    if (!el || loading) return;
    if (restoring.current !== null && restoring.current === current) {
      restoring.current = null;
      const saved = position_of(current);
      following.current = saved?.follow ?? true;
      if (!following.current && saved) {
        el.scrollTop = saved.offset;
        return;
      }
    }
    if (following.current) el.scrollTop = el.scrollHeight;
  }, [turns, loading, current]);

  const remember = () => {
    const el = transcript.current;
    const session = current_ref.current;
    // While another session is drawn in, the old offsets mean nothing.
    if (!el || session === null || restoring.current !== null) return;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
    keep_position(session, { offset: el.scrollTop, follow: following.current });
  };

  const restore = (session: number) => {
    restoring.current = session;
  };
  const follow_end = () => {
    restoring.current = null;
    following.current = true;
  };
  return { transcript, remember, restore, follow_end };
}

import { useRef, useState } from "react";
import { list_qa_turns, type Session, type Turn } from "../../api/qa";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { useNewest } from "../../services/newest";
import { draft_key, draft_of, keep_draft, keep_last, type ExpertFocus } from "./qa_memory";
import { scope_ids } from "./qa_rules";
import { useTranscriptScroll } from "./use_transcript_scroll";

const NO_EXPERT: ExpertFocus = { on: false, id: null, label: "" };

/** The conversation on screen: its session, expert, focus, question and turns; begun anew or opened from the history. */
export function useConversation() {
  const { t } = useI18n();
  const [current, set_current] = useState<number | null>(null);
  const [expert, set_expert] = useState<ExpertFocus>(NO_EXPERT);
  const [scope, set_scope] = useState<number[]>([]);
  const [question, set_question] = useState("");
  const [turns, set_turns] = useState<Turn[]>([]);
  const [notice, set_notice] = useState("");
  const [loading, set_loading] = useState(false);
  // Answers asked for another conversation than the one on screen are dropped.
  const newest = useNewest();
  const box = useRef<HTMLTextAreaElement>(null);
  const scroll = useTranscriptScroll(current, turns, loading);

  const save_draft = () => keep_draft(draft_key(current, expert), { question, scope, expert_id: expert.id });

  const start_new = (keep_expert?: { id: number | null; label: string }) => {
    save_draft();
    newest.begin();
    keep_last(null);
    scroll.follow_end();
    set_current(null);
    const next = keep_expert ? { on: true, ...keep_expert } : NO_EXPERT;
    set_expert(next);
    const draft = draft_of(draft_key(null, next));
    set_question(draft?.question ?? "");
    set_scope(draft?.scope ?? []);
    set_turns([]);
    set_notice("");
    box.current?.focus();
  };

  const load_turns = async (session: number) => {
    const same = newest.watch();
    const rows = await list_qa_turns(session);
    if (same()) set_turns(rows);
  };

  const open_session = async (session: Session) => {
    save_draft();
    newest.begin();
    keep_last(session.id);
    scroll.restore(session.id);
    set_current(session.id);
    const scoped = session.expert_scoped === 1;
    set_expert({ on: scoped, id: session.expert_id, label: session.expert_label ?? "" });
    const draft = draft_of(String(session.id));
    set_question(draft?.question ?? "");
    set_scope(draft?.scope ?? scope_ids(session.scope_json));
    set_turns([]);
    set_notice(scoped && session.expert_id === null ? t("qa.expertDeleted") : "");
    set_loading(true);
    try {
      await load_turns(session.id);
    } catch (failure) {
      set_notice(error_text(failure));
    } finally {
      set_loading(false);
    }
  };

  return {
    current, set_current, expert, scope, set_scope, question, set_question, turns, set_turns, notice, set_notice, loading,
    newest, box, scroll, start_new, open_session,
  };
}

export type Conversation = ReturnType<typeof useConversation>;

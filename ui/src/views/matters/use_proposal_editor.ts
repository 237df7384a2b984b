import { useEffect, useRef, useState } from "react";
import type { AiProposal } from "../../api/confirmation";
import { useI18n } from "../../services/i18n";
import { classification_of, convert_payload_for_kind, editor_payload, parse_payload, trimmed_note, type Classification } from "../../services/proposal_review";

export const pretty = (value: unknown) => JSON.stringify(value, null, 2);

/**
 * The open proposal as the user adjusts it: title, payload text, classification, the ticked
 * inferred time and the reason to decline; reset to the proposal as stored when it changes.
 */
export function useProposalEditor(current: AiProposal | null, on_error: (text: string) => void) {
  const { t } = useI18n();
  const [title, set_title] = useState("");
  const [editor, set_editor] = useState("");
  const [cls, set_cls] = useState<Classification | null>(null);
  const [status_repaired, set_status_repaired] = useState(false);
  // The payload text the inferred time was confirmed for.
  const [time_ok, set_time_ok] = useState<string | null>(null);
  const [reason, set_reason] = useState("unspecified");
  const [adjusting, set_adjusting] = useState(false);
  // Each proposal's kind, operation and target as first seen, so a kind change can be undone.
  const loaded_as = useRef(new Map<number, Classification>());

  // The editor follows the open proposal as stored.
  useEffect(() => {
    set_title(current?.title ?? "");
    const opened = current ? editor_payload(current) : null;
    set_editor(opened ? pretty(opened.payload) : "");
    set_status_repaired(opened?.status_repaired ?? false);
    set_cls(current ? classification_of(current) : null);
    if (current && !loaded_as.current.has(current.id)) loaded_as.current.set(current.id, classification_of(current));
    set_reason("unspecified");
    set_time_ok(null);
  }, [current?.id, current?.updated_at]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => set_adjusting(false), [current?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const editor_json = (): Record<string, unknown> => {
    const payload = parse_payload(editor);
    if (!payload) throw new Error(t("aiReview.invalidJson"));
    return payload;
  };
  const open_cls = (item: AiProposal) => (cls && item.id === current?.id ? cls : classification_of(item));
  // A kind change rebuilds the payload for the new kind from the editor's.
  const classify = (item: AiProposal, next: Classification) => {
    if (!cls) return;
    if (next.kind !== cls.kind) {
      const payload = parse_payload(editor);
      if (!payload) {
        on_error(t("aiReview.invalidJson"));
        return;
      }
      set_editor(pretty(convert_payload_for_kind({ ...item, kind: cls.kind }, payload, next.kind, title).payload));
      set_status_repaired(false);
    }
    set_cls(next);
  };
  const loaded_cls = (item: AiProposal) => loaded_as.current.get(item.id) ?? classification_of(item);

  return {
    title, set_title, editor, set_editor, cls, status_repaired, time_ok, set_time_ok, reason, set_reason, adjusting, set_adjusting,
    payload: parse_payload(editor), editor_json, open_cls, classify, loaded_cls,
  };
}

export type ProposalEditor = ReturnType<typeof useProposalEditor>;

/** The correction note typed for each proposal, kept until its decision is saved. */
export function useReviewNotes() {
  const [notes, set_notes] = useState<Record<number, string>>({});
  return {
    text_of: (id: number) => notes[id] ?? "",
    write: (id: number, text: string) => set_notes((all) => ({ ...all, [id]: text })),
    note_of: (item: AiProposal) => trimmed_note(notes[item.id]),
    forget: (id: number) => set_notes(({ [id]: _gone, ...rest }) => rest),
  };
}

export type ReviewNotes = ReturnType<typeof useReviewNotes>;

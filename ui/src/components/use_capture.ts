import { useCallback, useEffect, useRef, useState } from "react";
import { after_sending, capture_note, drafts, settle_draft, store_draft, type CaptureContext } from "../services/capture";
import { error_text } from "../services/call";
import { start_job } from "../services/jobs";

// `refused`: the note is saved but organizing could not start, with the refusal's text.
export type SaveOutcome = { ok: true; id: number; organize: boolean; refused?: string } | { ok: false; error: string };

// The text, draft and save cycle shared by every capture box. The box stays editable while a
// note saves, so nothing typed meanwhile is lost.
export function useCapture(draft_key: string, context: CaptureContext) {
  const [text, set_text] = useState(() => drafts.get(draft_key) ?? "");
  const [saving, set_saving] = useState(false);
  const [receipt, set_receipt] = useState<number | null>(null);
  const live = useRef({ key: draft_key, text });
  live.current = { key: draft_key, text };
  const context_ref = useRef(context);
  context_ref.current = context;
  const saving_ref = useRef(false);

  useEffect(() => {
    set_text(drafts.get(draft_key) ?? "");
    set_receipt(null);
  }, [draft_key]);

  const edit = useCallback(
    (next: string) => {
      set_text(next);
      store_draft(draft_key, next);
    },
    [draft_key],
  );

  const save = useCallback(async (organize: boolean): Promise<SaveOutcome | null> => {
    const sent_key = live.current.key;
    const sent_text = live.current.text;
    const trimmed = sent_text.trim();
    if (trimmed === "" || saving_ref.current) return null;
    saving_ref.current = true;
    set_saving(true);
    try {
      const item = await capture_note(trimmed, context_ref.current);
      settle_draft(sent_key, sent_text);
      if (live.current.key === sent_key) {
        set_receipt(item.id);
        set_text((current) => after_sending(current, sent_text));
      }
      if (organize) {
        try {
          await start_job("organize_inbox_item", { inboxId: item.id });
        } catch (refusal) {
          return { ok: true, id: item.id, organize: false, refused: error_text(refusal) };
        }
      }
      return { ok: true, id: item.id, organize };
    } catch (failure) {
      return { ok: false, error: failure instanceof Error ? failure.message : String(failure) };
    } finally {
      saving_ref.current = false;
      set_saving(false);
    }
  }, []);

  return { text, edit, saving, receipt, save };
}

export function is_composing(event: { nativeEvent: KeyboardEvent }): boolean {
  return event.nativeEvent.isComposing || event.nativeEvent.keyCode === 229;
}

import { useCallback, useEffect, useRef, useState } from "react";
import { start_organizing_inbox_item } from "../api/matters";
import { after_sending, capture_note, drafts, settle_draft, store_draft, type CaptureContext } from "../services/capture";
import { error_text } from "../services/call";
import { language, translate } from "../services/i18n";
import { show_toast } from "../services/toast";

// `refused`: the note is saved but organizing could not start, with the refusal's text.
export type SaveOutcome = { ok: true; id: number; organize: boolean; refused?: string } | { ok: false; error: string };

// What a box shows besides its text: whether there is any, and whether it is only blanks.
type Shape = "empty" | "blank" | "text";

function shape_of(text: string): Shape {
  return text === "" ? "empty" : text.trim() === "" ? "blank" : "text";
}

// The text, draft and save cycle shared by every capture box. The field is left to the browser
// (`bind` gives it its first text, its element and its change handler): a key renders nothing
// unless it empties the box or gives it its first letter. The box stays editable while a note
// saves, so nothing typed meanwhile is lost.
export function useCapture(draft_key: string, context: CaptureContext) {
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const live = useRef({ key: draft_key, text: drafts.get(draft_key) ?? "" });
  const [initial] = useState(live.current.text);
  const [shape, set_shape] = useState<Shape>(() => shape_of(live.current.text));
  const shown_shape = useRef(shape);
  const [saving, set_saving] = useState(false);
  const [receipt, set_receipt] = useState<number | null>(null);
  const context_ref = useRef(context);
  context_ref.current = context;
  const saving_ref = useRef(false);

  // Typing has put `next` in the field already; anything else writes it there.
  const show = useCallback((next: string) => {
    live.current.text = next;
    const node = field.current;
    if (node && node.value !== next) node.value = next;
    // Only a change of shape is news: an equal setState can still cost React a render.
    const now = shape_of(next);
    if (now !== shown_shape.current) {
      shown_shape.current = now;
      set_shape(now);
    }
  }, []);

  useEffect(() => {
    if (live.current.key === draft_key) return;
    live.current.key = draft_key;
    show(drafts.get(draft_key) ?? "");
    set_receipt(null);
  }, [draft_key, show]);

  const edit = useCallback(
    (next: string) => {
      show(next);
      store_draft(live.current.key, next);
    },
    [show],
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
        show(after_sending(live.current.text, sent_text));
      }
      if (organize) {
        try {
          await start_organizing_inbox_item(item.id);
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
  }, [show]);

  const bind = { ref: field, defaultValue: initial, onChange: edit };
  return { field, bind, empty: shape === "empty", blank: shape !== "text", edit, saving, receipt, save };
}

/** A failed save, or organizing that could not start, is told in a toast; true when it was. */
export function toast_trouble(outcome: SaveOutcome): boolean {
  if (!outcome.ok) {
    show_toast(() => translate("feedback.captureFailed", { error: outcome.error }), "error");
    return true;
  }
  if (!outcome.refused) return false;
  // The note itself is kept; only the hand-off to the secretary did not happen.
  show_toast(
    translate("capture.savedNotSentForOrganizing", { refused: outcome.refused }, language.get()),
    "info",
    6500,
  );
  return true;
}

export function is_composing(event: { nativeEvent: KeyboardEvent }): boolean {
  return event.nativeEvent.isComposing || event.nativeEvent.keyCode === 229;
}

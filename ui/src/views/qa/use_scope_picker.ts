import { useMemo, useState, type KeyboardEvent } from "react";
import type { Work } from "../../api/matters";
import { useI18n } from "../../services/i18n";
import { at_query } from "./qa_rules";
import type { Conversation } from "./use_conversation";

/**
 * The "@" picker of the question box: typing "@" lists the works not yet in focus, the arrows move
 * through them, Enter or a click adds one and takes the typed query out; Enter alone sends.
 */
export function useScopePicker(talk: Pick<Conversation, "scope" | "box" | "set_scope" | "set_question" | "set_notice">, works: Work[], on_typed: () => void, send: () => void) {
  const { t } = useI18n();
  const [picker, set_picker] = useState<{ start: number | null; query: string } | null>(null);
  const [highlight, set_highlight] = useState(0);
  const { scope, box } = talk;

  const candidates = useMemo(() => {
    if (!picker) return [];
    const query = picker.query.toLowerCase();
    return works.filter((w) => !scope.includes(w.id) && w.title.toLowerCase().includes(query));
  }, [picker, works, scope]);

  const pick = (work: Work) => {
    if (!Number.isSafeInteger(work.id) || work.id <= 0) {
      talk.set_notice(t("qa.invalidProject"));
      return;
    }
    talk.set_scope((now) => [...new Set([...now, work.id])]);
    if (picker?.start !== null && picker?.start !== undefined) {
      const start = picker.start;
      const end = start + 1 + picker.query.length;
      talk.set_question((now) => now.slice(0, start) + now.slice(end));
      requestAnimationFrame(() => box.current?.setSelectionRange(start, start));
    }
    set_picker(null);
  };

  const on_input = (value: string, caret: number) => {
    talk.set_question(value);
    on_typed();
    set_highlight(0);
    const found = at_query(value, caret);
    set_picker(found ? { start: found.start, query: found.query } : null);
  };

  const on_key = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (picker && candidates.length > 0) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        set_highlight((h) => (h + step + candidates.length) % candidates.length);
        return;
      }
      if (event.key === "Enter") {
        event.preventDefault();
        const work = candidates[highlight];
        if (work) pick(work);
        return;
      }
    }
    if (event.key === "Escape" && picker) {
      set_picker(null);
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };

  const toggle = () => set_picker(picker ? null : { start: null, query: "" });
  return { open: picker !== null, candidates, highlight, pick, on_input, on_key, toggle };
}

export type ScopePicker = ReturnType<typeof useScopePicker>;

import { useState } from "react";
import type { Turn } from "../../api/qa";
import { useI18n } from "../../services/i18n";
import { answer_of, answer_plain_text, document_of } from "./qa_rules";

/** An answer copied as plain text; the turn last copied says so until the user types again. */
export function useAnswerCopy(on_error: (text: string) => void) {
  const { t, lang } = useI18n();
  const [copied, set_copied] = useState<number | null>(null);

  const copy = async (turn: Turn) => {
    const answer = answer_of(turn);
    const document = document_of(turn);
    if (!answer && !document) return;
    try {
      await navigator.clipboard.writeText(answer_plain_text(document ? { claims: [], gaps: [], document } : answer!, lang));
      set_copied(turn.id);
    } catch {
      on_error(t("qa.copyFailed"));
    }
  };

  return { copied, copy, forget: () => set_copied(null) };
}

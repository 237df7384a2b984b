import { useEffect, useState } from "react";
import { Button } from "./Button";
import { useI18n } from "../services/i18n";
import { useStore } from "../services/store";
import { navigate_to } from "../services/page_events";
import { forget_completion, latest_completion, undo_completion, type CompletionPlace } from "../services/completion";

// How long the line offers the latest completion; older ones stay in 最近完成.
export const FEEDBACK_MS = 15_000;

/** The list's error, or the completion just made here (for a short while) with its undo. */
export function CompletionFeedback({ place, error, onUndone }: { place: CompletionPlace; error?: string; onUndone?: () => void }) {
  const { t } = useI18n();
  const latest = useStore(latest_completion);
  const [busy, set_busy] = useState(false);
  const [undo_error, set_undo_error] = useState("");
  const [, set_tick] = useState(0);
  const mine = latest?.place === place ? latest : null;
  const left_ms = mine ? mine.at + FEEDBACK_MS - Date.now() : 0;
  useEffect(() => {
    if (!mine || left_ms <= 0) return;
    const timer = setTimeout(() => set_tick((n) => n + 1), left_ms + 50);
    return () => clearTimeout(timer);
  }, [mine, left_ms > 0]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => forget_completion(place), [place]);
  if (error || undo_error) return <p className="field-error" role="alert">{error || undo_error}</p>;
  if (!mine || left_ms <= 0) return null;
  const receipt = mine.receipt;
  const undo = async () => {
    set_busy(true);
    set_undo_error("");
    try {
      await undo_completion(receipt);
      onUndone?.();
    } catch (failure) {
      set_undo_error((failure as Error).message);
    } finally {
      set_busy(false);
    }
  };
  return (
    <div className="completion-feedback" role="status">
      <span>
        {receipt.undone_at ? t("matters.restored") : t("code.jobStatus.completed")} · {receipt.title}
      </span>
      {!receipt.undone_at && (
        <Button variant="ghost" loading={busy} onClick={() => void undo()}>
          {receipt.entity_kind === "task" ? t("matters.restoreUnfinished") : t("matters.restoreWaiting")}
        </Button>
      )}
      <Button variant="ghost" onClick={() => navigate_to("done")}>{t("matters.recentCompletions")}</Button>
    </div>
  );
}

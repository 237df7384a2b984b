import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { useStore } from "../../services/store";
import { navigate_to } from "../../shell/events";
import { latest_completion, undo_completion } from "./completion";

// How long the line offers the latest completion; older ones stay in 最近完成.
export const FEEDBACK_SECONDS = 10 * 60;

/** The list's error, or the latest completion (while it is recent) with its undo. */
export function CompletionFeedback({ error, onUndone }: { error?: string; onUndone?: () => void }) {
  const { p } = useI18n();
  const receipt = useStore(latest_completion);
  const [busy, set_busy] = useState(false);
  const [undo_error, set_undo_error] = useState("");
  const [, set_tick] = useState(0);
  const shown_since = receipt ? Math.max(receipt.created_at, receipt.undone_at ?? 0) : 0;
  const left_ms = (shown_since + FEEDBACK_SECONDS) * 1000 - Date.now();
  useEffect(() => {
    if (!receipt || left_ms <= 0) return;
    const timer = setTimeout(() => set_tick((n) => n + 1), left_ms + 50);
    return () => clearTimeout(timer);
  }, [receipt, left_ms > 0]); // eslint-disable-line react-hooks/exhaustive-deps
  if (error || undo_error) return <p className="field-error" role="alert">{error || undo_error}</p>;
  if (!receipt || left_ms <= 0) return null;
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
        {receipt.undone_at ? p("已恢复", "Restored") : p("已完成", "Completed")} · {receipt.title}
      </span>
      {!receipt.undone_at && (
        <Button variant="ghost" loading={busy} onClick={() => void undo()}>
          {receipt.entity_kind === "task" ? p("恢复为未完成", "Restore unfinished") : p("恢复为等待中", "Restore waiting")}
        </Button>
      )}
      <Button variant="ghost" onClick={() => navigate_to("done")}>{p("最近完成", "Recent completions")}</Button>
    </div>
  );
}

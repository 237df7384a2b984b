import { useState } from "react";
import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { useStore } from "../../services/store";
import { navigate_to } from "../../shell/events";
import { latest_completion, undo_completion } from "./completion";

/** The list's error, or the latest completion with its undo. */
export function CompletionFeedback({ error, onUndone }: { error?: string; onUndone?: () => void }) {
  const { p } = useI18n();
  const receipt = useStore(latest_completion);
  const [busy, set_busy] = useState(false);
  const [undo_error, set_undo_error] = useState("");
  if (error || undo_error) return <p className="field-error" role="alert">{error || undo_error}</p>;
  if (!receipt) return null;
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

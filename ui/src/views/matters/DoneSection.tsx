import { useState } from "react";
import { Button } from "../../components/Button";
import { Pagination } from "../../components/Pagination";
import { page_view } from "../../components/page_view";
import { useI18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { useStore } from "../../services/store";
import { navigate_to } from "../../services/page_events";
import { completion_history, load_completion_history, undo_completion, type CompletionReceipt } from "../../services/completion";
import { TaskList } from "./TaskList";
import { WaitingList } from "./WaitingList";

const PANEL_PAGE = 8;

function RecentCompletions() {
  const { t } = useI18n();
  const history = useStore(completion_history);
  const [page, set_page] = useState(1);
  const [error, set_error] = useState("");
  const [undoing, set_undoing] = useState<string | null>(null);
  const view = page_view(history, page, PANEL_PAGE);

  const undo = async (receipt: CompletionReceipt) => {
    set_undoing(receipt.id);
    set_error("");
    try {
      await undo_completion(receipt);
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_undoing(null);
    }
  };

  return (
    <details
      className="recent-completions"
      onToggle={(event) => {
        if (!(event.currentTarget as HTMLDetailsElement).open) return;
        set_error("");
        load_completion_history().catch((failure: Error) => set_error(failure.message));
      }}
    >
      <summary>{t("matters.recentCompletions")}</summary>
      <p className="hint">{t("matters.restoreRecentManualCompletions")}</p>
      {error && <p className="field-error" role="alert">{error}</p>}
      {history.length === 0 ? (
        <p className="hint">{t("matters.noRecentManualCompletions")}</p>
      ) : (
        <ul className="item-rows">
          {view.rows.map((receipt) => (
            <li key={receipt.id} className="item-row">
              <span className="item-row__title">{receipt.title}</span>
              <span className="item-row__meta">
                {full_time_text(receipt.created_at)} · {receipt.entity_kind === "task" ? t("matters.task") : t("code.source.waiting")}
              </span>
              {receipt.undone_at ? (
                <span className="badge">{t("matters.restored")}</span>
              ) : (
                <Button variant="ghost" disabled={undoing !== null} loading={undoing === receipt.id} onClick={() => void undo(receipt)}>
                  {receipt.entity_kind === "task" ? t("matters.restoreUnfinished") : t("matters.restoreWaiting")}
                </Button>
              )}
              <Button variant="ghost" onClick={() => navigate_to(receipt.entity_kind, receipt.entity_id)}>{t("matters.view")}</Button>
            </li>
          ))}
        </ul>
      )}
      <Pagination view={view} onChange={set_page} />
    </details>
  );
}

/** Finished tasks or resolved waiting items, with the recent completions. */
export function DoneSection({ workId }: { workId?: number }) {
  const { t } = useI18n();
  const [which, set_which] = useState<"tasks" | "waiting">("tasks");
  return (
    <div className="done-section">
      <div className="segmented" role="group">
        <button type="button" className={which === "tasks" ? "is-active" : ""} aria-pressed={which === "tasks"} onClick={() => set_which("tasks")}>
          {t("matters.completedTasks")}
        </button>
        <button type="button" className={which === "waiting" ? "is-active" : ""} aria-pressed={which === "waiting"} onClick={() => set_which("waiting")}>
          {t("matters.resolvedWaiting")}
        </button>
      </div>
      <RecentCompletions />
      {which === "tasks" ? <TaskList workId={workId} doneMode /> : <WaitingList workId={workId} doneMode />}
    </div>
  );
}

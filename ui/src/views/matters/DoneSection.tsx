import { useState } from "react";
import { Button } from "../../components/Button";
import { Pagination } from "../../components/Pagination";
import { page_view } from "../../components/page_view";
import { useI18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { useStore } from "../../services/store";
import { navigate_to } from "../../shell/events";
import { completion_history, load_completion_history, undo_completion, type CompletionReceipt } from "./completion";
import { TaskList } from "./TaskList";
import { WaitingList } from "./WaitingList";

const PANEL_PAGE = 8;

function RecentCompletions() {
  const { p } = useI18n();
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
      <summary>{p("最近完成", "Recent completions")}</summary>
      <p className="hint">{p("可恢复最近手动完成的事项；有后续修改的记录会受到保护。", "Restore recent manual completions. Later edits are protected.")}</p>
      {error && <p className="field-error" role="alert">{error}</p>}
      {history.length === 0 ? (
        <p className="hint">{p("暂无最近手动完成的记录。", "No recent manual completions.")}</p>
      ) : (
        <ul className="item-rows">
          {view.rows.map((receipt) => (
            <li key={receipt.id} className="item-row">
              <span className="item-row__title">{receipt.title}</span>
              <span className="item-row__meta">
                {full_time_text(receipt.created_at)} · {receipt.entity_kind === "task" ? p("事项", "Task") : p("等待", "Waiting")}
              </span>
              {receipt.undone_at ? (
                <span className="badge">{p("已恢复", "Restored")}</span>
              ) : (
                <Button variant="ghost" disabled={undoing !== null} loading={undoing === receipt.id} onClick={() => void undo(receipt)}>
                  {receipt.entity_kind === "task" ? p("恢复为未完成", "Restore unfinished") : p("恢复为等待中", "Restore waiting")}
                </Button>
              )}
              <Button variant="ghost" onClick={() => navigate_to(receipt.entity_kind, receipt.entity_id)}>{p("查看", "View")}</Button>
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
  const { p } = useI18n();
  const [which, set_which] = useState<"tasks" | "waiting">("tasks");
  return (
    <div className="done-section">
      <div className="segmented" role="group">
        <button type="button" className={which === "tasks" ? "is-active" : ""} aria-pressed={which === "tasks"} onClick={() => set_which("tasks")}>
          {p("做完的事项", "Completed tasks")}
        </button>
        <button type="button" className={which === "waiting" ? "is-active" : ""} aria-pressed={which === "waiting"} onClick={() => set_which("waiting")}>
          {p("已结束的等待", "Resolved waiting")}
        </button>
      </div>
      <RecentCompletions />
      {which === "tasks" ? <TaskList workId={workId} doneMode /> : <WaitingList workId={workId} doneMode />}
    </div>
  );
}

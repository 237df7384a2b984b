import { Button } from "../../components/Button";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { is_clinical } from "../../components/project_scope";
import type { Work } from "../../api/matters";
import { status_label, useI18n } from "../../services/i18n";
import { navigate_to } from "../../shell/events";
import { owner_of, type SectionProps } from "./detail";
import { local_minutes } from "./time";
import { useCompletion } from "./use_completion";

/** The project's tasks; done ones are struck through and offer no completion. */
export function TasksCard({ detail, works, paging, act, reload, onDelete }: SectionProps) {
  const { t, p } = useI18n();
  const { complete, busy } = useCompletion(act, reload);
  return (
    <section className="card" data-testid="work-tasks">
      <h4>{t("work.tasks")}</h4>
      {detail.tasks.length === 0 && <p className="muted">{t("work.noTasks")}</p>}
      <ul className="work-rows">
        {paging.rows("tasks", detail.tasks).rows.map((task) => {
          const owner = owner_of(task, detail.work.id, works, p);
          return (
            <li key={task.id} className="work-row" data-testid="work-task">
              <div className="work-row__main">
                <Button
                  variant="ghost"
                  className={`work-row__title${task.status === "done" ? " is-done" : ""}`}
                  onClick={() => navigate_to("task", task.id, task.work_id)}
                >
                  {task.title}
                </Button>
                <span className="muted">
                  {owner !== null && <span className="work-row__owner">{p(`关联事项 · ${owner}`, `Linked · ${owner}`)} · </span>}
                  {status_label(task.status)}
                  {task.due_at ? ` · ${local_minutes(task.due_at)}` : ""}
                </span>
              </div>
              <div className="work-row__actions">
                {task.status !== "done" && (
                  <Button variant="secondary" loading={busy("task", task.id)} testId="work-task-complete" onClick={() => void complete("task", task.id)}>
                    {t("common.complete")}
                  </Button>
                )}
                <Button variant="ghost" onClick={() => onDelete({ kind: "task", record: task })}>{t("common.delete")}</Button>
              </div>
              {!is_clinical(works as unknown as Work[], typeof task.work_id === "number" ? task.work_id : null) && (
                <ClinicalLinkDisclosure entityKind="task" entityId={task.id} onChange={reload} />
              )}
            </li>
          );
        })}
      </ul>
      {paging.pager("tasks", detail.tasks)}
    </section>
  );
}

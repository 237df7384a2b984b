import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { ListRow } from "../../components/ListRow";
import { status_label, useI18n } from "../../services/i18n";
import { navigate_to } from "../../services/page_events";
import { ItemClinicalLink } from "./ItemClinicalLink";
import { owner_of, type SectionProps } from "./detail";
import { local_minutes } from "./time";
import { useCompletion } from "./use_completion";

/** The project's tasks; done ones are struck through and offer no completion. */
export function TasksCard({ detail, works, paging, act, reload, onDelete }: SectionProps) {
  const { t, lang } = useI18n();
  const { complete, busy } = useCompletion(act, reload);
  return (
    <Card level={4} title={t("work.tasks")} testId="work-tasks">
      {detail.tasks.length === 0 && <p className="muted">{t("work.noTasks")}</p>}
      <ul className="list-rows">
        {paging.rows("tasks", detail.tasks).rows.map((task) => {
          const owner = owner_of(task, detail.work.id, works, lang);
          const done = task.status === "done";
          return (
            <li key={task.id}>
              <ListRow
                testId="work-task"
                className={done ? "is-done" : undefined}
                title={task.title}
                onClick={() => navigate_to("task", task.id, task.work_id)}
                meta={`${owner !== null ? `${t("work.linked", { owner })} · ` : ""}${status_label(task.status)}${task.due_at ? ` · ${local_minutes(task.due_at)}` : ""}`}
                actions={
                  <>
                    {!done && (
                      <Button kind="secondary" size="s" loading={busy("task", task.id)} testId="work-task-complete" onClick={() => void complete("task", task.id)}>
                        {t("common.complete")}
                      </Button>
                    )}
                    <Button kind="quiet" size="s" onClick={() => onDelete({ kind: "task", record: task })}>{t("common.delete")}</Button>
                  </>
                }
              >
                <ItemClinicalLink item={task} kind="task" works={works} onChange={reload} />
              </ListRow>
            </li>
          );
        })}
      </ul>
      {paging.pager("tasks", detail.tasks)}
    </Card>
  );
}

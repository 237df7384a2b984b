import { useCallback, useState } from "react";
import { create_task, list_tasks, schedule_work_task, update_task, type Task } from "../../api/matters";
import { Button } from "../../components/Button";
import { CaptureBox } from "../../components/CaptureBox";
import { Dialog } from "../../components/Dialog";
import { ProjectBadge, ProjectSelector } from "../../components/ProjectControls";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { code_label } from "../../services/codes";
import { translate, useI18n } from "../../services/i18n";
import { field_value, full_time_text, parse_field } from "../../services/local_time";
import { bump, useRefresh } from "../../services/refresh";
import { show_toast } from "../../services/toast";
import { complete_item } from "../../services/completion";
import { ItemList } from "./ItemList";
import { ItemEditor, NotesField, PrioritySelect, TimeField, TitleField } from "../../components/ItemFields";
import { is_overdue, task_rows } from "./rows";
import { useRecordList } from "./use_record_list";

const STATUSES = ["next", "doing", "scheduled", "waiting", "paused", "done"];

interface Editor {
  id: number | null;
  title: string;
  work: number | null;
  priority: string;
  due: string;
  notes: string;
}

/** Tasks in plan mode (open ones) or done mode (finished ones). */
export function TaskList({ focusId, workId, doneMode = false }: { focusId?: number; workId?: number; doneMode?: boolean }) {
  const { t } = useI18n();
  const [status, set_status] = useState("all");
  const [editor, set_editor] = useState<Editor | null>(null);
  const [saving, set_saving] = useState(false);
  const [slot, set_slot] = useState<{ task: Task; start: string; end: string } | null>(null);
  const [progress, set_progress] = useState<Task | null>(null);
  const counters = [useRefresh("tasks"), useRefresh("works")];
  const list = useRecordList<Task>(list_tasks, { status: status === "all" ? null : status, workId: null }, counters, focusId, (task) => open_editor(task));
  const { records: tasks, works, error, set_error, focused, load } = list;

  const rows = useCallback((project: string) => task_rows(tasks, { focused, done_mode: doneMode, status: doneMode ? "all" : status, project }), [tasks, focused, doneMode, status]);
  const now = Math.floor(Date.now() / 1000);

  const open_editor = (task: Task | null, filter_work_id: number | null = null) => {
    set_editor(
      task
        ? { id: task.id, title: task.title, work: task.work_id, priority: task.priority, due: field_value(task.due_at), notes: task.notes ?? "" }
        : { id: null, title: "", work: filter_work_id, priority: "normal", due: "", notes: "" },
    );
  };

  const save = async () => {
    if (!editor) return;
    if (editor.title.trim() === "") {
      set_error(t("common.required"));
      return;
    }
    set_saving(true);
    set_error("");
    const fields = {
      workId: editor.work, title: editor.title.trim(), priority: editor.priority,
      dueAt: parse_field(editor.due), notes: editor.notes.trim() === "" ? null : editor.notes.trim(),
    };
    try {
      if (editor.id === null) await create_task(fields);
      else await update_task(editor.id, fields);
      set_editor(null);
      show_toast(() => translate("settings.saved"), "success");
      bump("tasks", "works", "brief");
      void load();
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_saving(false);
    }
  };

  const save_slot = async () => {
    if (!slot) return;
    set_error("");
    try {
      await schedule_work_task(slot.task.id, parse_field(slot.start), parse_field(slot.end));
      set_slot(null);
      bump("tasks", "calendar", "works", "brief");
      void load();
    } catch (failure) {
      set_error((failure as Error).message);
    }
  };

  const complete = async (task: Task) => {
    try {
      await complete_item("task", task.id, "plan");
      bump("tasks", "works", "brief");
      void load();
    } catch (failure) {
      set_error((failure as Error).message);
    }
  };

  const priority_label = (priority: string) =>
    priority === "high" ? t("task.priority.high") : priority === "low" ? t("task.priority.low") : t("task.priority.normal");

  // An arranged task says so with its time; "scheduled" as its status would say it twice.
  const meta_line = (task: Task) => [
    task.status === "scheduled" && task.scheduled_start !== null ? "" : code_label("status", task.status),
    task.due_at !== null ? `${t("task.due")} ${full_time_text(task.due_at)}` : "",
  ].filter(Boolean).join(" · ");

  const heading = doneMode ? t("matters.completedTasks") : t("task.yourNextActions");
  return (
    <>
      <ItemList
        heading={heading}
        kind="task"
        doneMode={doneMode}
        works={works}
        rows={rows}
        workId={workId}
        resetKey={`${status}:${doneMode}`}
        error={editor ? "" : error}
        onCreate={(work) => open_editor(null, work)}
        onReload={() => void load()}
        focusId={focusId}
        onEdit={open_editor}
        filters={
          !doneMode && (
            <Field label={t("common.status")}>
              <Select value={status} onChange={set_status}
                options={[{ value: "all", label: t("common.all") }, ...STATUSES.map((value) => ({ value, label: code_label("status", value) }))]} />
            </Field>
          )
        }
        main={(task) => (
          <>
            <span className={`priority priority--${task.priority}`}>{priority_label(task.priority)}</span>
            <span className="item-row__title">{task.title}</span>
            <ProjectBadge works={works} workId={task.work_id} />
            {task.scheduled_start !== null && (
              <span className="item-row__meta">{t("task.arranged")} · {full_time_text(task.scheduled_start)}</span>
            )}
            {meta_line(task) && <span className="item-row__meta">{meta_line(task)}</span>}
            {is_overdue(task, now) && <span className="badge badge--danger">{t("task.overdue")}</span>}
          </>
        )}
        actions={(task) => (
          <>
            {task.status !== "done" && (
              <Button variant="secondary" onClick={() => void complete(task)} aria-label={`${t("common.complete")} ${task.title}`}>
                {t("common.complete")}
              </Button>
            )}
            {!doneMode && task.status !== "done" && (
              <Button variant="ghost" onClick={() => set_slot({ task, start: field_value(task.scheduled_start), end: field_value(task.scheduled_end) })}>
                {t("task.setTime")}
              </Button>
            )}
            <Button variant="ghost" onClick={() => set_progress(task)}>{t("task.recordProgress")}</Button>
          </>
        )}
      />

      {editor && (
        <ItemEditor
          creating={editor.id === null}
          saving={saving}
          error={error}
          onClose={() => set_editor(null)}
          onSave={() => void save()}
        >
          <TitleField label={t("task.title")} placeholder={t("task.placeholder")} value={editor.title} onChange={(title) => set_editor({ ...editor, title })} />
          <ProjectSelector works={works} value={editor.work} onChange={(work) => set_editor({ ...editor, work })} />
          <PrioritySelect value={editor.priority} onChange={(priority) => set_editor({ ...editor, priority })} />
          <TimeField label={t("task.due")} value={editor.due} onChange={(due) => set_editor({ ...editor, due })} />
          <NotesField label={t("work.summary")} value={editor.notes} onChange={(notes) => set_editor({ ...editor, notes })} />
        </ItemEditor>
      )}

      {slot && (
        <Dialog
          open
          title={t("task.arrangeTask")}
          onClose={() => set_slot(null)}
          footer={<Button onClick={() => void save_slot()}>{t("common.save")}</Button>}
        >
          <p className="hint">{t("task.sameTaskWillAppear")}</p>
          <TimeField label={t("aiReview.startAt")} value={slot.start} onChange={(start) => set_slot({ ...slot, start })} />
          <TimeField label={t("task.endOptional")} value={slot.end} onChange={(end) => set_slot({ ...slot, end })} />
          {error && <p className="field-error" role="alert">{error}</p>}
        </Dialog>
      )}

      {progress && (
        <Dialog open title={t("task.noteProgress")} onClose={() => set_progress(null)}>
          <CaptureBox label={progress.title} context={{ workId: progress.work_id, entityKind: "task", entityId: progress.id }} />
        </Dialog>
      )}

    </>
  );
}

import { useState } from "react";
import type { Task, WaitingItem, Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { run_command } from "../../services/commands";
import { code_label } from "../../i18n/codes";
import { useI18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { bump } from "../../services/refresh";

export type DeletedRecord = { kind: "task"; record: Task } | { kind: "waiting"; record: WaitingItem };

const TIME_FIELDS: [string, string, string][] = [
  ["due_at", "截止时间", "Deadline"],
  ["scheduled_start", "安排开始", "Scheduled start"],
  ["scheduled_end", "安排结束", "Scheduled end"],
  ["follow_up_at", "跟进时间", "Follow-up"],
  ["started_at", "等待开始", "Waiting since"],
];

/** Previews a task or waiting item and deletes it only on confirmation, against the previewed version. */
export function DeleteItemDialog({ target, works, onClose, onDeleted }: {
  target: DeletedRecord;
  works: readonly Work[];
  onClose: () => void;
  onDeleted: () => void;
}) {
  const { p } = useI18n();
  const [shown, set_shown] = useState<DeletedRecord>(target);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [notice, set_notice] = useState("");
  const [failed, set_failed] = useState(false);

  const confirm = async () => {
    set_busy(true);
    set_error("");
    set_notice("");
    try {
      await run_command(shown.kind === "task" ? "delete_task" : "delete_waiting", {
        id: shown.record.id, confirmed: true, expectedUpdatedAt: shown.record.updated_at, expectedRecord: shown.record,
      });
      bump("tasks", "waiting", "works", "calendar", "proposals", "analysis", "brief");
      onDeleted();
    } catch (failure) {
      set_error((failure as Error).message);
      set_failed(true);
    } finally {
      set_busy(false);
    }
  };

  const reload = async () => {
    set_busy(true);
    set_error("");
    try {
      const list = (await run_command(shown.kind === "task" ? "list_tasks" : "list_waiting", { status: null, workId: null })) as { id: number }[];
      const fresh = list.find((row) => row.id === shown.record.id);
      if (!fresh) set_error(p("该事项已不存在。", "This item no longer exists."));
      else {
        set_shown({ kind: shown.kind, record: fresh } as DeletedRecord);
        set_notice(p("已载入当前版本，请核对后重新确认。", "Current version loaded. Please confirm again."));
      }
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_busy(false);
    }
  };

  return (
    <Dialog
      open
      title={p("删除这条事项？", "Delete this item?")}
      onClose={onClose}
      dismissible={!busy}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>{p("保留", "Keep it")}</Button>
          {failed && (
            <Button variant="secondary" disabled={busy} onClick={() => void reload()}>{p("刷新当前版本", "Reload current version")}</Button>
          )}
          <Button variant="danger" loading={busy} onClick={() => void confirm()}>{p("确认删除", "Confirm deletion")}</Button>
        </>
      }
    >
      <p>{p("将删除这条记录，并结束对应的秘书建议。源文件保持不变。此删除无法撤销。", "The record and related secretary advice will be removed. Source files remain unchanged. This deletion cannot be undone.")}</p>
      <RecordPreview target={shown} works={works} />
      {notice && <p className="hint" role="status">{notice}</p>}
      {error && <p className="field-error" role="alert">{error}</p>}
    </Dialog>
  );
}

/** The record a deletion will remove, as it was loaded: shown before the user confirms. */
export function RecordPreview({ target, works }: { target: DeletedRecord; works: readonly Work[] }) {
  const { p } = useI18n();
  const shown = target;
  const record = shown.record as unknown as Record<string, unknown>;
  const work_id = shown.record.work_id;
  const work = works.find((w) => w.id === work_id);
  const project = work_id === null ? p("独立事项", "Independent item") : work ? work.title : p("关联项目暂不可用", "Linked project unavailable");
  const priority = typeof record.priority === "string" ? record.priority : null;
  return (
    <dl className="record-preview" data-testid="delete-preview">
      <dt className="record-preview__title">{shown.record.title}</dt>
      <dd />
      <dt>{p("归属项目", "Project")}</dt>
      <dd>{project}</dd>
      {typeof record.status === "string" && (<><dt>{p("状态", "Status")}</dt><dd>{code_label("status", record.status)}</dd></>)}
      {priority !== null && (
        <><dt>{p("优先级", "Priority")}</dt><dd>{priority === "high" ? p("高", "High") : priority === "low" ? p("低", "Low") : p("普通", "Normal")}</dd></>
      )}
      {shown.kind === "waiting" && (<><dt>{p("等待对象", "Waiting for")}</dt><dd>{shown.record.waiting_for || p("未填写", "Not set")}</dd></>)}
      {TIME_FIELDS.filter(([field]) => field in record).map(([field, zh, en]) => (
        <FieldRow key={field} label={p(zh, en)} value={typeof record[field] === "number" ? full_time_text(record[field] as number) : p("未设置", "Not set")} />
      ))}
      <dt>{p("说明", "Notes")}</dt>
      <dd>{shown.record.notes || p("未填写", "No notes")}</dd>
    </dl>
  );
}

function FieldRow({ label, value }: { label: string; value: string }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </>
  );
}

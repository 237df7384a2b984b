import { useState } from "react";
import { delete_item, list_items, type Task, type WaitingItem, type Work } from "../api/matters";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { code_label } from "../services/codes";
import type { MessageKey } from "../i18n/zh-CN";
import { useI18n } from "../services/i18n";
import { full_time_text } from "../services/local_time";
import { bump } from "../services/refresh";

export type DeletedRecord = { kind: "task"; record: Task } | { kind: "waiting"; record: WaitingItem };

const TIME_FIELDS: [string, MessageKey][] = [
  ["due_at", "matters.fieldDueAt"],
  ["scheduled_start", "matters.fieldScheduledStart"],
  ["scheduled_end", "matters.fieldScheduledEnd"],
  ["follow_up_at", "matters.fieldFollowUpAt"],
  ["started_at", "matters.fieldStartedAt"],
];

/** Previews a task or waiting item and deletes it only on confirmation, against the previewed version. */
export function DeleteItemDialog({ target, works, onClose, onDeleted }: {
  target: DeletedRecord;
  works: readonly Work[];
  onClose: () => void;
  onDeleted: () => void;
}) {
  const { t } = useI18n();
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
      await delete_item(shown.kind, {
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
      const list = await list_items(shown.kind, { status: null, workId: null });
      const fresh = list.find((row) => row.id === shown.record.id);
      if (!fresh) set_error(t("matters.itemNoLongerExists"));
      else {
        set_shown({ kind: shown.kind, record: fresh } as DeletedRecord);
        set_notice(t("matters.currentVersionLoadedPlease"));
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
      title={t("matters.deleteItem")}
      onClose={onClose}
      dismissible={!busy}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>{t("matters.keep")}</Button>
          {failed && (
            <Button variant="secondary" disabled={busy} onClick={() => void reload()}>{t("matters.reloadCurrentVersion")}</Button>
          )}
          <Button variant="danger" loading={busy} onClick={() => void confirm()}>{t("calendar.confirmDeletion")}</Button>
        </>
      }
    >
      <p>{t("matters.recordRelatedSecretaryAdvice")}</p>
      <RecordPreview target={shown} works={works} />
      {notice && <p className="hint" role="status">{notice}</p>}
      {error && <p className="field-error" role="alert">{error}</p>}
    </Dialog>
  );
}

/** The record a deletion will remove, as it was loaded: shown before the user confirms. */
export function RecordPreview({ target, works }: { target: DeletedRecord; works: readonly Work[] }) {
  const { t } = useI18n();
  const shown = target;
  const record = shown.record as unknown as Record<string, unknown>;
  const work_id = shown.record.work_id;
  const work = works.find((w) => w.id === work_id);
  const project = work_id === null ? t("matters.independentItem") : work ? work.title : t("matters.linkedProjectUnavailable");
  const priority = typeof record.priority === "string" ? record.priority : null;
  return (
    <dl className="record-preview" data-testid="delete-preview">
      <dt className="record-preview__title">{shown.record.title}</dt>
      <dd />
      <dt>{t("matters.project")}</dt>
      <dd>{project}</dd>
      {typeof record.status === "string" && (<><dt>{t("common.status")}</dt><dd>{code_label("status", record.status)}</dd></>)}
      {priority !== null && (
        <><dt>{t("aiReview.priority")}</dt><dd>{priority === "high" ? t("aiReview.priorityHigh") : priority === "low" ? t("aiReview.priorityLow") : t("aiReview.priorityNormal")}</dd></>
      )}
      {shown.kind === "waiting" && (<><dt>{t("matters.waiting")}</dt><dd>{shown.record.waiting_for || t("matters.notSet")}</dd></>)}
      {TIME_FIELDS.filter(([field]) => field in record).map(([field, label]) => (
        <FieldRow key={field} label={t(label)} value={typeof record[field] === "number" ? full_time_text(record[field] as number) : t("matters.timeNotSet")} />
      ))}
      <dt>{t("matters.notes")}</dt>
      <dd>{shown.record.notes || t("matters.noNotes")}</dd>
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

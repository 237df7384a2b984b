import { delete_calendar_event } from "../../api/calendar";
import { delete_item, type Task, type WaitingItem, type Work } from "../../api/matters";
import { delete_resume_point } from "../../api/works";
import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../services/i18n";
import { bump } from "../../services/refresh";
import { RecordPreview } from "../../components/DeleteItemDialog";
import { message, type DeleteTarget, type Row } from "./detail";

interface RecordDeleteProps {
  target: DeleteTarget | null;
  works: readonly Row[];
  onClose: () => void;
  onDeleted: () => void;
  /** Loads the record again and reopens the dialog with it; false when it is gone. */
  onReload: (target: DeleteTarget) => Promise<boolean>;
}

export function RecordDeleteDialog({ target, works, onClose, onDeleted, onReload }: RecordDeleteProps) {
  const { t } = useI18n();
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [reloaded, set_reloaded] = useState(false);
  useEffect(() => set_error(""), [target]);
  useEffect(() => {
    if (target === null) set_reloaded(false);
  }, [target]);
  const reload = async () => {
    if (!target) return;
    set_busy(true);
    try {
      set_reloaded(await onReload(target));
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(false);
    }
  };
  const item = target && (target.kind === "task" || target.kind === "waiting")
    ? ({ kind: target.kind, record: target.record as unknown as Task & WaitingItem })
    : null;
  const confirm = async () => {
    if (!target) return;
    const { kind, record } = target;
    set_busy(true);
    try {
      if (kind === "task" || kind === "waiting") {
        await delete_item(kind, { id: record.id, confirmed: true, expectedUpdatedAt: record.updated_at, expectedRecord: record });
      } else {
        await (kind === "calendar" ? delete_calendar_event(record.id) : delete_resume_point(record.id));
      }
      bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "analysis", "brief");
      onDeleted();
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(false);
    }
  };
  return (
    <Dialog
      open={target !== null}
      title={t("work.deleteRecord")}
      onClose={onClose}
      dismissible={!busy}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>{t("common.cancel")}</Button>
          <Button variant="danger" loading={busy} onClick={() => void confirm()}>{t("common.delete")}</Button>
        </>
      }
    >
      <p><strong>{record_title(target)}</strong></p>
      <p className="muted">{t("work.onlyRecordWorkbenchWill")}</p>
      {item && <RecordPreview target={item} works={works as unknown as Work[]} />}
      {reloaded && !error && <p role="status">{t("work.currentVersionLoadedCheck")}</p>}
      {error && <p className="field-error" role="alert">{error}</p>}
      {error && (
        <Button variant="secondary" disabled={busy} onClick={() => void reload()} testId="record-delete-reload">
          {t("matters.reloadCurrentVersion")}
        </Button>
      )}
    </Dialog>
  );
}

// What the dialog names: a task, waiting item or event by its title; a progress record by its state, else its next step.
function record_title(target: DeleteTarget | null): string {
  if (!target) return "";
  const { kind, record } = target;
  if (kind === "resume") return record.current_state || record.next_step || "";
  return record.title ?? "";
}

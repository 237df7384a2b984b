import type { ReactNode } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../services/i18n";

/** The create / edit dialog of a task, waiting item or event: its form, error line and buttons. */
export function ItemEditor({ creating, title, submit, saving, error, onClose, onSave, children, extra, lead }: {
  creating: boolean;
  /** By default "新建" / "编辑". */
  title?: string;
  /** By default "新建" / "保存". */
  submit?: string;
  saving: boolean;
  error: string;
  onClose: () => void;
  onSave: () => void;
  children: ReactNode;
  /** Below the form, inside the dialog. */
  extra?: ReactNode;
  /** Before the cancel button. */
  lead?: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <Dialog
      open
      title={title ?? (creating ? t("common.create") : t("common.edit"))}
      onClose={onClose}
      dismissible={!saving}
      footer={
        <>
          {lead}
          <Button variant="secondary" onClick={onClose} disabled={saving}>{t("common.cancel")}</Button>
          <Button loading={saving} onClick={onSave}>{submit ?? (creating ? t("common.create") : t("common.save"))}</Button>
        </>
      }
    >
      <form className="form" onSubmit={(event) => { event.preventDefault(); onSave(); }}>
        {children}
        {error && <p className="field-error" role="alert">{error}</p>}
      </form>
      {extra}
    </Dialog>
  );
}

/** A local date-and-time field. */
export function TimeField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <label className="field">
      <span>{label}</span>
      <input type="datetime-local" value={value} onChange={(event) => onChange(event.target.value)} />
    </label>
  );
}

/** A task's priority, labelled as in the editors. */
export function PrioritySelect({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const { t } = useI18n();
  return (
    <label className="field">
      <span>{t("aiReview.priority")}</span>
      <select value={value} onChange={(event) => onChange(event.target.value)}>
        <option value="low">{t("task.priority.low")}</option>
        <option value="normal">{t("task.priority.normal")}</option>
        <option value="high">{t("task.priority.high")}</option>
      </select>
    </label>
  );
}

export const EVENT_KINDS = ["meeting", "kol_visit", "deadline", "travel", "work_block", "other"];

/** The six kinds of an event. */
export function EventKindSelect({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  const { t } = useI18n();
  return (
    <label className="field">
      <span>{label}</span>
      <select value={value} onChange={(event) => onChange(event.target.value)}>
        {EVENT_KINDS.map((kind) => (
          <option key={kind} value={kind}>{t(`kind.${kind}`)}</option>
        ))}
      </select>
    </label>
  );
}

/** The required title of an item, and its notes below. */
export function TitleField({ label, placeholder, value, onChange }: { label: string; placeholder: string; value: string; onChange: (value: string) => void }) {
  return (
    <label className="field">
      <span>{label} *</span>
      <input value={value} placeholder={placeholder} onChange={(event) => onChange(event.target.value)} />
    </label>
  );
}

export function NotesField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <label className="field">
      <span>{label}</span>
      <textarea rows={3} value={value} onChange={(event) => onChange(event.target.value)} />
    </label>
  );
}

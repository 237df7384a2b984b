import type { ReactNode } from "react";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { Field } from "./Field";
import { Select } from "./Select";
import { TextArea } from "./TextArea";
import { TextInput } from "./TextInput";
import { code_label } from "../services/codes";
import { useI18n } from "../services/i18n";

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
      onSubmit={onSave}
      dismissible={!saving}
      footer={
        <>
          {lead}
          <Button variant="secondary" onClick={onClose} disabled={saving}>{t("common.cancel")}</Button>
          <Button type="submit" loading={saving}>{submit ?? (creating ? t("common.create") : t("common.save"))}</Button>
        </>
      }
    >
      {children}
      {error && <p className="field-error" role="alert">{error}</p>}
      {extra}
    </Dialog>
  );
}

/** A local date-and-time field. */
export function TimeField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <Field label={label}>
      <TextInput type="datetime-local" value={value} onChange={onChange} />
    </Field>
  );
}

/** A task's priority, labelled as in the editors. */
export function PrioritySelect({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const { t } = useI18n();
  return (
    <Field label={t("aiReview.priority")}>
      <Select value={value} onChange={onChange} options={(["low", "normal", "high"] as const).map((level) => ({ value: level, label: t(`task.priority.${level}`) }))} />
    </Field>
  );
}

export const EVENT_KINDS = ["meeting", "kol_visit", "deadline", "travel", "work_block", "other"];

/** The six kinds of an event. */
export function EventKindSelect({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <Field label={label}>
      <Select value={value} onChange={onChange} options={EVENT_KINDS.map((kind) => ({ value: kind, label: code_label("event_kind", kind) }))} />
    </Field>
  );
}

/** The required title of an item, and its notes below. */
export function TitleField({ label, placeholder, value, onChange }: { label: string; placeholder: string; value: string; onChange: (value: string) => void }) {
  return (
    <Field label={label} required>
      <TextInput value={value} placeholder={placeholder} onChange={onChange} />
    </Field>
  );
}

export function NotesField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <Field label={label}>
      <TextArea rows={3} value={value} onChange={onChange} />
    </Field>
  );
}

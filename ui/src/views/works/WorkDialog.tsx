import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import { create_work, update_work } from "../../api/works";
import { status_label, useI18n } from "../../services/i18n";
import { message, type Row } from "./detail";

export const STATUSES = ["active", "paused", "waiting", "done"];

const name_key = (title: string) => title.trim().replace(/\s+/g, " ").toLowerCase();

/** Another project that goes by the same name, letter case and spacing aside. */
export function same_name(title: string, works: readonly Row[], own_id?: number): Row | undefined {
  const key = name_key(title);
  return key ? works.find((w) => w.id !== own_id && name_key(String(w.title ?? "")) === key) : undefined;
}

/** Creating a project, or editing one's title, summary and status. */
interface WorkDialogProps {
  open: boolean;
  work?: Row;
  category?: string | null;
  /** The projects a new name is compared with. */
  works?: readonly Row[];
  onClose: () => void;
  onSaved: (id: number) => void;
}

export function WorkDialog({ open, work, category = null, works = [], onClose, onSaved }: WorkDialogProps) {
  const { t } = useI18n();
  const [title, set_title] = useState("");
  const [summary, set_summary] = useState("");
  const [status, set_status] = useState("active");
  const [chosen, set_chosen] = useState<string>("");
  const [error, set_error] = useState("");
  const [busy, set_busy] = useState(false);
  // The name the user was warned about: saving it again means they want it anyway.
  const [warned, set_warned] = useState("");
  useEffect(() => {
    if (!open) return;
    set_title(work?.title ?? "");
    set_summary(work?.summary ?? "");
    set_status(work?.status ?? "active");
    set_chosen(category ?? "");
    set_error("");
    set_warned("");
  }, [open, work, category]);
  const twin = same_name(title, works, work?.id);
  const warning = twin && warned === name_key(title)
    ? t("work.sameNameExists", { title: String(twin.title), action: work ? t("common.save") : t("common.create") })
    : undefined;
  const save = async () => {
    const trimmed = title.trim();
    if (!trimmed) {
      set_error(t("common.required"));
      return;
    }
    if (twin && warned !== name_key(trimmed)) {
      set_warned(name_key(trimmed));
      return;
    }
    set_busy(true);
    try {
      if (work) {
        await update_work({ id: work.id, title: trimmed, status, summary: summary.trim() || null });
        onSaved(work.id);
      } else {
        const created = await create_work({ title: trimmed, status: "active", category: chosen || null });
        if (summary.trim()) await update_work({ id: created.id, title: created.title, status: created.status, summary: summary.trim() });
        onSaved(created.id);
      }
    } catch (failure) {
      set_error(message(failure));
    } finally {
      set_busy(false);
    }
  };
  return (
    <Dialog
      open={open}
      title={work ? t("common.edit") : t("work.new")}
      onClose={onClose}
      dismissible={!busy}
      onSubmit={() => void save()}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>{t("common.cancel")}</Button>
          <Button loading={busy} testId="work-dialog-save" onClick={() => void save()}>{work ? t("common.save") : t("common.create")}</Button>
        </>
      }
    >
      <Field label={t("work.title")} required error={error === t("common.required") ? error : warning}>
        <TextInput testId="work-dialog-title" value={title} placeholder={t("work.placeholder")} onChange={set_title} />
      </Field>
      <Field label={t("work.summary")}>
        <TextArea rows={3} value={summary} onChange={set_summary} />
      </Field>
      {work ? (
        <Field label={t("common.status")}>
          <Select value={status} onChange={set_status} options={STATUSES.map((s) => ({ value: s, label: status_label(s) }))} />
        </Field>
      ) : (
        <Field label={t("work.projectCategory")}>
          <Select
            testId="work-dialog-category"
            value={chosen}
            onChange={set_chosen}
            options={[
              { value: "", label: t("work.decideLater") },
              { value: "clinical", label: t("work.clinicalResearch") },
              { value: "non_clinical", label: t("work.nonClinicalWork") },
            ]}
          />
        </Field>
      )}
      {error && error !== t("common.required") && <p className="field-error" role="alert">{error}</p>}
    </Dialog>
  );
}

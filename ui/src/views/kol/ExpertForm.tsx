import { useState } from "react";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { TextInput } from "../../components/TextInput";
import { useI18n } from "../../services/i18n";
import { num, str, type Row } from "./kol_rules";

function project_ids(row: Row): number[] {
  try {
    const ids = JSON.parse(str(row.project_ids_json) || "[]");
    return Array.isArray(ids) ? ids.filter((x): x is number => typeof x === "number") : [];
  } catch {
    return [];
  }
}

// Adding or editing an expert; name and institution are required, the rest can follow later.
export function ExpertForm({ row, works, busy, onSave, onClose }: {
  row: Row; works: Row[]; busy: boolean; onSave: (row: Row) => void; onClose: () => void;
}) {
  const { t } = useI18n();
  const editing = row.id !== undefined;
  const [name, set_name] = useState(str(row.name));
  const [institution, set_institution] = useState(str(row.institution));
  const [department, set_department] = useState(str(row.department));
  const [specialty, set_specialty] = useState(str(row.specialty));
  const [archived, set_archived] = useState(row.archived === 1 || row.archived === true);
  const [projects, set_projects] = useState<number[]>(() => project_ids(row));
  const ready = !busy && !!name.trim() && !!institution.trim();
  const save = () => {
    if (ready) onSave({ id: row.id ?? null, revision: row.revision ?? null, name, institution, department, specialty, projects, archived });
  };
  return (
    <Dialog
      open
      title={editing ? t("kol.editExpert") : t("kol.addExpert")}
      onClose={onClose}
      dismissible={!busy}
      onSubmit={save}
      testId="kol-profile-editor"
      footer={
        <>
          <Button kind="secondary" disabled={busy} onClick={onClose}>{t("common.cancel")}</Button>
          <Button type="submit" testId="kol-save-expert" disabled={!ready} loading={busy}>{t("kol.saveExpert")}</Button>
        </>
      }
    >
      <p className="hint">{editing ? t("kol.editProfile") : t("kol.startNameInstitution")}</p>
      <div className="form-columns">
        <Field label={t("kol.name")} required>
          <TextInput testId="kol-name" maxLength={100} value={name} onChange={set_name} />
        </Field>
        <Field label={t("kol.institution")} required>
          <TextInput testId="kol-institution" maxLength={200} value={institution} onChange={set_institution} />
        </Field>
        <Field label={t("kol.departmentOptional")}>
          <TextInput testId="kol-department" maxLength={200} value={department} onChange={set_department} />
        </Field>
        <Field label={t("kol.focusAreasOptional")}>
          <TextInput testId="kol-specialty" maxLength={400} value={specialty} onChange={set_specialty} />
        </Field>
      </div>
      <details className="fold">
        <summary>{t("kol.relatedProjects")} · {projects.length}</summary>
        <div className="check-list">
          {works.map((w) => {
            const id = num(w.id);
            if (id === null) return null;
            return (
              <Checkbox
                key={id}
                label={str(w.title)}
                checked={projects.includes(id)}
                onChange={(on) => set_projects(on ? [...projects, id] : projects.filter((x) => x !== id))}
              />
            );
          })}
        </div>
      </details>
      {editing && <Checkbox checked={archived} onChange={set_archived} label={t("kol.archiveProfileKeep")} />}
    </Dialog>
  );
}

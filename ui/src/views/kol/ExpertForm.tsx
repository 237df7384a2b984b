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
  const { p } = useI18n();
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
      title={editing ? p("编辑专家档案", "Edit expert") : p("添加专家", "Add expert")}
      onClose={onClose}
      dismissible={!busy}
      onSubmit={save}
      testId="kol-profile-editor"
      footer={
        <>
          <Button kind="secondary" disabled={busy} onClick={onClose}>{p("取消", "Cancel")}</Button>
          <Button type="submit" testId="kol-save-expert" disabled={!ready} loading={busy}>{p("保存专家", "Save expert")}</Button>
        </>
      }
    >
      <p className="hint">{editing ? p("编辑专家资料", "Edit the profile") : p("从姓名和机构开始", "Start with a name and institution")}</p>
      <div className="form-columns">
        <Field label={p("姓名", "Name")} required>
          <TextInput testId="kol-name" maxLength={100} value={name} onChange={set_name} />
        </Field>
        <Field label={p("机构", "Institution")} required>
          <TextInput testId="kol-institution" maxLength={200} value={institution} onChange={set_institution} />
        </Field>
        <Field label={p("科室（可稍后补充）", "Department (optional)")}>
          <TextInput testId="kol-department" maxLength={200} value={department} onChange={set_department} />
        </Field>
        <Field label={p("关注领域（可稍后补充）", "Focus areas (optional)")}>
          <TextInput testId="kol-specialty" maxLength={400} value={specialty} onChange={set_specialty} />
        </Field>
      </div>
      <details className="fold">
        <summary>{p("关联项目", "Related projects")} · {projects.length}</summary>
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
      {editing && <Checkbox checked={archived} onChange={set_archived} label={p("归档此专家（保留历史）", "Archive this profile (keep history)")} />}
    </Dialog>
  );
}

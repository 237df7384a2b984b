import type { Work } from "../api/matters";
import { useI18n } from "../services/i18n";
import { Field } from "./Field";
import { scope_options, type ProjectFilterValue } from "./project_scope";
import { Select } from "./Select";

export interface ProjectSelectorProps {
  /** Every work from `list_works` with `status` null. */
  works: readonly Work[];
  /** The item's work, or null for an independent item. */
  value: number | null;
  /** Called with the chosen work id, or null for the empty option. */
  onChange: (value: number | null) => void;
  /** The empty option is then not selectable and the label gets " *". */
  required?: boolean;
  disabled?: boolean;
  /** Name of the select; "project-scope" by default. */
  id?: string;
  /** Replaces the label "所属长期项目" / "Long-term project". */
  label?: string;
  /** Replaces the empty option's label. */
  emptyLabel?: string;
}

/** The project an item belongs to, in an editor. */
export function ProjectSelector({ works, value, onChange, required = false, disabled = false, id = "project-scope", label, emptyLabel }: ProjectSelectorProps) {
  const { t } = useI18n();
  const options = scope_options(works, value, required, {
    empty: emptyLabel ?? (required ? t("scope.choose") : t("scope.independent")),
    archived: t("status.archived"),
    missing: t("scope.missing"),
  });
  return (
    <Field label={label ?? t("scope.label")} required={required}>
      <Select
        name={id}
        value={value === null ? "" : String(value)}
        disabled={disabled}
        required={required}
        onChange={(next) => onChange(next === "" ? null : Number(next))}
        options={options.map((option) => ({ value: option.value === null ? "" : String(option.value), label: option.label, disabled: option.disabled }))}
      />
    </Field>
  );
}

export interface ProjectFilterProps {
  works: readonly Work[];
  /** "all", "independent" or a work id as text; rows are kept by `matches_project_filter`. */
  value: ProjectFilterValue;
  onChange: (value: ProjectFilterValue) => void;
  id?: string;
}

/** Narrows a list to one work, to independent items, or shows all. */
export function ProjectFilter({ works, value, onChange, id = "project-filter" }: ProjectFilterProps) {
  const { t } = useI18n();
  return (
    <Field label={t("scope.label")}>
      <Select name={id} value={value} onChange={onChange} options={[
        { value: "all", label: t("scope.all") },
        { value: "independent", label: t("scope.independent") },
        ...works.map((work) => ({ value: String(work.id), label: work.title })),
      ]} />
    </Field>
  );
}

export interface ProjectBadgeProps {
  works: readonly Work[];
  workId: number | null | undefined;
}

/** The work of a row: "Project · title", independent, or the deleted-project notice. */
export function ProjectBadge({ works, workId }: ProjectBadgeProps) {
  const { t } = useI18n();
  if (workId === null || workId === undefined) {
    return <span className="project-badge project-badge--independent">{t("scope.independent")}</span>;
  }
  const work = works.find((w) => w.id === workId);
  return (
    <span className={`project-badge${work ? "" : " project-badge--missing"}`}>
      {work ? `${t("work.title")} · ${work.title}` : t("scope.missing")}
    </span>
  );
}

import { useEffect, useRef, useState } from "react";
import { get_clinical_link, set_clinical_link, type ClinicalLink } from "../api/clinical";
import type { Work } from "../api/matters";
import { list_works } from "../api/works";
import { useI18n } from "../services/i18n";
import { bump } from "../services/refresh";
import { Button } from "./Button";
import { Field } from "./Field";
import { clinical_choices } from "./project_scope";
import { Select } from "./Select";

export interface ClinicalLinkDisclosureProps {
  entityKind: "task" | "waiting" | "calendar" | "inbox";
  entityId: number;
  /** Runs after a saved association. */
  onChange?: () => void;
}

function as_link(value: unknown): ClinicalLink | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  return {
    clinical_work_id: typeof record.clinical_work_id === "number" ? record.clinical_work_id : null,
    revision: typeof record.revision === "number" ? record.revision : 0,
  };
}

/** The clinical study an item is also shown in; `works` are the choices. */
export function ClinicalStudySelect({ works, value, disabled = false, onChange }: {
  works: readonly Work[]; value: number | null; disabled?: boolean; onChange: (work_id: number | null) => void;
}) {
  const { t } = useI18n();
  return (
    <Field label={t("clinical.clinicalStudyOptional")}>
      <Select
        aria-label={t("clinical.linkedClinicalStudy")}
        value={value === null ? "" : String(value)}
        disabled={disabled}
        onChange={(next) => onChange(next === "" ? null : Number(next))}
        options={[{ value: "", label: t("clinical.noAdditionalAssociation") }, ...works.map((work) => ({
          value: String(work.id),
          label: work.status === "archived" ? `${work.title}${t("clinical.archived")}` : work.title,
        }))]}
      />
    </Field>
  );
}

/** Links an item to a clinical study besides its own project; loads only when opened. */
export function ClinicalLinkDisclosure({ entityKind, entityId, onChange }: ClinicalLinkDisclosureProps) {
  const { t } = useI18n();
  const [loaded, set_loaded] = useState(false);
  const [link, set_link] = useState<ClinicalLink | null>(null);
  const [works, set_works] = useState<Work[]>([]);
  const [choice, set_choice] = useState<number | null>(null);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const sequence = useRef(0);

  useEffect(() => {
    sequence.current += 1;
    set_loaded(false);
    set_link(null);
    set_choice(null);
    set_error("");
  }, [entityKind, entityId]);

  const load = async () => {
    const mine = ++sequence.current;
    set_busy(true);
    set_error("");
    try {
      const [found, all] = await Promise.all([
        get_clinical_link({ entityKind, entityId }),
        list_works(),
      ]);
      if (mine !== sequence.current) return;
      const current = as_link(found);
      set_link(current);
      set_works(Array.isArray(all) ? (all as Work[]) : []);
      set_choice(current?.clinical_work_id ?? null);
      set_loaded(true);
    } catch (failure) {
      if (mine === sequence.current) set_error((failure as Error).message);
    } finally {
      if (mine === sequence.current) set_busy(false);
    }
  };

  const save = async () => {
    set_busy(true);
    set_error("");
    try {
      const answer = await set_clinical_link({ entityKind, entityId }, choice, link?.revision ?? 0);
      const saved = as_link(answer);
      set_link(saved);
      set_choice(saved?.clinical_work_id ?? null);
      bump("works", "tasks", "waiting", "calendar", "inbox", "analysis");
      onChange?.();
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_busy(false);
    }
  };

  const stored = link?.clinical_work_id ?? null;
  return (
    <details
      className="clinical-link"
      onToggle={(event) => {
        if ((event.currentTarget as HTMLDetailsElement).open && !loaded && !busy && !error) void load();
      }}
    >
      <summary>{t("clinical.linkedClinicalStudy")}</summary>
      <ClinicalStudySelect works={clinical_choices(works, null, stored)} value={choice} disabled={!loaded || busy} onChange={set_choice} />
      <Button variant="secondary" disabled={!loaded || busy || choice === stored} onClick={() => void save()}>
        {t("clinical.saveAssociation")}
      </Button>
      <p className="hint">{t("clinical.originalProjectItemRemain")}</p>
      {error && (
        <p className="field-error" role="alert">
          {error}{" "}
          <Button variant="ghost" onClick={() => void load()}>
            {t("clinical.reloadAssociation")}
          </Button>
        </p>
      )}
    </details>
  );
}

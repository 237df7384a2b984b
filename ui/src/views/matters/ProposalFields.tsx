import { useState } from "react";
import { get_clinical_link, type ClinicalLink } from "../../api/clinical";
import type { Work } from "../../api/matters";
import { Checkbox } from "../../components/Checkbox";
import { ClinicalStudySelect } from "../../components/ClinicalLinkDisclosure";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import { code_label } from "../../services/codes";
import type { MessageKey } from "../../i18n/zh-CN";
import { ProjectSelector } from "../../components/ProjectControls";
import { clinical_choices, is_clinical } from "../../components/project_scope";
import { useI18n } from "../../services/i18n";
import { field_value, full_time_text, parse_field } from "../../services/local_time";
import {
  category_choice, change_kind, expert_label, insight_problems, kind_mode, KIND_STATUSES, parse_categories, PROJECT_ITEM_KINDS,
  shown_error, with_category, with_clinical, with_expert, with_member, with_time, type Classification, type Expert,
} from "../../services/proposal_review";

type Payload = Record<string, unknown>;
type Field =
  | { kind: "text" | "area"; member: string; label: MessageKey }
  | { kind: "time"; member: string; label: MessageKey }
  | { kind: "status" }
  | { kind: "choice"; member: string; label: MessageKey; options: [string, MessageKey][] }
  | { kind: "check"; member: string; label: MessageKey }
  | { kind: "category" }
  | { kind: "clinical" }
  | { kind: "expert" }
  | { kind: "categories" };

const EVENT_KINDS: [string, MessageKey][] = [
  ["meeting", "aiReview.eventMeeting"], ["kol_visit", "aiReview.eventVisit"], ["deadline", "aiReview.eventDeadline"],
  ["travel", "aiReview.eventTravel"], ["work_block", "aiReview.eventWorkBlock"], ["other", "aiReview.eventOther"],
];
const PRIORITIES: [string, MessageKey][] = [["low", "aiReview.priorityLow"], ["normal", "aiReview.priorityNormal"], ["high", "aiReview.priorityHigh"]];

const PROGRESS: Field[] = [
  { kind: "area", member: "current_state", label: "aiReview.currentState" },
  { kind: "area", member: "next_step", label: "aiReview.nextStep" },
  { kind: "area", member: "remember", label: "aiReview.remember" },
];

const FIELDS = {
  work: [{ kind: "status" }, { kind: "category" }, ...PROGRESS, { kind: "area", member: "summary", label: "aiReview.summaryField" }],
  task: [
    { kind: "status" }, { kind: "choice", member: "priority", label: "aiReview.priority", options: PRIORITIES },
    { kind: "time", member: "due_at", label: "aiReview.dueAt" },
    { kind: "time", member: "scheduled_start", label: "aiReview.startAt" },
    { kind: "time", member: "scheduled_end", label: "aiReview.endAt" },
    { kind: "area", member: "notes", label: "aiReview.taskNotes" }, { kind: "clinical" },
  ],
  waiting: [
    { kind: "status" }, { kind: "text", member: "waiting_for", label: "aiReview.waitingFor" },
    { kind: "time", member: "follow_up_at", label: "aiReview.followUpAt" },
    { kind: "area", member: "notes", label: "aiReview.waitingNotes" }, { kind: "clinical" },
  ],
  calendar: [
    { kind: "time", member: "start_at", label: "aiReview.startAt" },
    { kind: "time", member: "end_at", label: "aiReview.endAt" },
    { kind: "text", member: "location", label: "aiReview.location" },
    { kind: "choice", member: "kind", label: "aiReview.eventKind", options: EVENT_KINDS },
    { kind: "check", member: "all_day", label: "aiReview.allDay" },
    { kind: "area", member: "notes", label: "aiReview.calendarNotes" }, { kind: "clinical" },
  ],
  inbox: [{ kind: "area", member: "content", label: "aiReview.inboxContent" }, { kind: "clinical" }],
  resume_point: PROGRESS,
  kol_insight: [
    { kind: "expert" }, { kind: "categories" },
    { kind: "area", member: "observation", label: "aiReview.observation" },
    { kind: "area", member: "implication", label: "aiReview.implication" },
    { kind: "area", member: "uncertainty", label: "aiReview.uncertainty" },
    { kind: "area", member: "next_question", label: "aiReview.nextQuestion" },
  ],
} satisfies Record<string, Field[]>;

// Every kind with a form also has a hint, which the compiler checks through the key.
const has_form = (kind: string): kind is keyof typeof FIELDS => Object.hasOwn(FIELDS, kind);

const text_of = (value: unknown) => (typeof value === "string" ? value : value === null || value === undefined ? "" : String(value));

/** The form of one kind's payload members; each edit writes the whole payload back. */
export function ProposalFields({ classification, payload, works, experts, onChange }: {
  classification: Classification; payload: Payload | null; works: Work[]; experts: Expert[]; onChange: (next: Payload) => void;
}) {
  const { t, lang } = useI18n();
  const [link_error, set_link_error] = useState("");
  const { kind, operation, target_id, work_id } = classification;
  if (!has_form(kind)) return null;
  const fields: Field[] = FIELDS[kind];
  const disabled = payload === null;
  const value = payload ?? {};
  const work = kind === "work" && operation === "update" ? works.find((w) => w.id === target_id) : undefined;
  const revision = typeof work?.revision === "number" ? work.revision : undefined;

  // An update is linked against the link revision it was reviewed with, read once.
  const choose_clinical = async (clinical: number | null) => {
    set_link_error("");
    let link_revision: number | undefined;
    if (operation === "update" && target_id !== null && value.clinical_relation_revision === undefined) {
      try {
        const link = (await get_clinical_link({ entityKind: kind, entityId: target_id })) as Partial<ClinicalLink> | null;
        link_revision = typeof link?.revision === "number" ? link.revision : 0;
      } catch (failure) {
        set_link_error(shown_error((failure as Error).message));
        return;
      }
    }
    onChange(with_clinical(value, clinical, link_revision));
  };
  const linked = typeof value.clinical_work_id === "number" ? value.clinical_work_id : null;
  const problems = kind === "kol_insight" && payload ? insight_problems(value, operation, experts, lang === "en-US") : [];

  const status_text = (s: string) => (s === "open" ? t("aiReview.waitingOpen") : code_label("status", s));
  const field = (f: Field, index: number) => {
    switch (f.kind) {
      case "status":
        return (
          <Field key={index} label={t("common.status")}>
            <Select disabled={disabled} value={text_of(value.status)} onChange={(next) => onChange(with_member(value, "status", next || null))}
              options={[{ value: "", label: t("aiReview.keepStatus") },
                ...(KIND_STATUSES[kind] ?? []).map((s) => ({ value: s, label: status_text(s) }))]} />
          </Field>
        );
      case "category":
        return (
          <Field key={index} label={t("aiReview.projectCategory")}>
            <Select disabled={disabled} value={category_choice(value)} onChange={(next) => onChange(with_category(value, next, revision))}
              options={[{ value: "__keep", label: t("aiReview.keepExisting") }, { value: "clinical", label: t("aiReview.clinical") },
                { value: "non_clinical", label: t("aiReview.nonClinical") }, { value: "__none", label: t("aiReview.clearCategory") }]} />
          </Field>
        );
      case "choice":
        return (
          <Field key={index} label={t(f.label)}>
            <Select disabled={disabled} value={text_of(value[f.member]) || (f.member === "kind" ? "other" : "normal")}
              onChange={(next) => onChange(with_member(value, f.member, next))}
              options={f.options.map(([code, label]) => ({ value: code, label: t(label) }))} />
          </Field>
        );
      case "check":
        return (
          <Checkbox key={index} disabled={disabled} checked={value[f.member] === true} label={t(f.label)}
            onChange={(checked) => onChange(with_member(value, f.member, checked))} />
        );
      case "time":
        return (
          <Field key={index} label={t(f.label)}>
            <TextInput type="datetime-local" disabled={disabled} value={field_value(typeof value[f.member] === "number" ? (value[f.member] as number) : null)}
              onChange={(next) => onChange(with_time(value, f.member, parse_field(next)))} />
          </Field>
        );
      case "clinical":
        return (
          <div key={index}>
            <ClinicalStudySelect works={clinical_choices(works, work_id, linked)} value={linked}
              disabled={disabled || is_clinical(works, work_id)} onChange={(id) => void choose_clinical(id)} />
            {link_error && <p className="field-error" role="alert">{link_error}</p>}
          </div>
        );
      case "expert": {
        const chosen = experts.find((e) => e.id === value.expert_id);
        return (
          <Field key={index} label={t("aiReview.expertField")} required>
            <Select disabled={disabled} value={chosen ? String(chosen.id) : ""}
              onChange={(next) => onChange(with_expert(value, experts.find((x) => String(x.id) === next)))}
              options={[{ value: "", label: t("aiReview.chooseTheExpert") },
                ...experts.filter((e) => !e.archived || e.id === chosen?.id).map((e) => ({ value: String(e.id), label: expert_label(e), disabled: Boolean(e.archived) }))]} />
          </Field>
        );
      }
      case "categories":
        return <CategoriesField key={index} disabled={disabled} value={value.categories} onChange={(list) => onChange(with_member(value, "categories", list))} />;
      default:
        return (
          <Field key={index} label={t(f.label)}>
            {f.kind === "area"
              ? <TextArea rows={2} disabled={disabled} value={text_of(value[f.member])} onChange={(next) => onChange(with_member(value, f.member, next))} />
              : <TextInput disabled={disabled} value={text_of(value[f.member])} onChange={(next) => onChange(with_member(value, f.member, next))} />}
          </Field>
        );
    }
  };

  return (
    <fieldset className="review-fields" data-testid="review-fields">
      <legend>{t("aiReview.details")}</legend>
      <p className="muted">{t(`aiReview.detailsHint.${kind}`)}</p>
      {fields.map(field)}
      {problems.length > 0 && (
        <ul className="field-error" data-testid="insight-problems">{problems.map((problem) => <li key={problem}>{problem}</li>)}</ul>
      )}
    </fieldset>
  );
}

/** The insight's categories, one per line; the text stays as typed while the payload gets the list. */
function CategoriesField({ value, disabled, onChange }: { value: unknown; disabled: boolean; onChange: (list: string[]) => void }) {
  const { t } = useI18n();
  const [text, set_text] = useState(() => (Array.isArray(value) ? value.join("\n") : ""));
  return (
    <Field label={t("aiReview.categoriesPerLine")} required>
      <TextArea rows={2} disabled={disabled} value={text} onChange={(next) => { set_text(next); onChange(parse_categories(next)); }} />
    </Field>
  );
}

/**
 * Where the proposal goes: a new or the updated project, an item filed in a project (which
 * then needs one), a standalone item, an expert insight or the inbox.
 */
export function ProposalKindChooser({ value, loaded, works, onChange }: {
  value: Classification; loaded: Classification; works: Work[]; onChange: (next: Classification) => void;
}) {
  const { t } = useI18n();
  const [mode, set_mode] = useState(() => kind_mode(value));
  const work_label = loaded.kind === "work" && loaded.operation === "update" ? t("aiReview.updateTheProject") : t("aiReview.newProject");
  const pick_mode = (next: string) => {
    set_mode(next);
    if (next === "project") {
      if (!PROJECT_ITEM_KINDS.includes(value.kind)) onChange(change_kind(value, loaded, "resume_point"));
    } else if (next !== value.kind) {
      onChange(change_kind(value, loaded, next));
    }
  };
  return (
    <fieldset className="review-kind" data-testid="review-kind">
      <Field label={t("aiReview.saveAs")}>
        <Select value={mode} onChange={pick_mode} options={[
          { value: "work", label: work_label },
          { value: "project", label: t("inbox.toProject") },
          ...["task", "waiting", "calendar", "kol_insight"].map((k) => ({ value: k, label: code_label("proposal_kind", k) })),
          { value: "inbox", label: t("aiReview.keepInInbox") },
        ]} />
      </Field>
      {mode === "project" && (
        <Field label={t("aiReview.itemInProject")}>
          <Select value={value.kind} onChange={(next) => onChange(change_kind(value, loaded, next))}
            options={PROJECT_ITEM_KINDS.map((k) => ({ value: k, label: code_label("proposal_kind", k) }))} />
        </Field>
      )}
      {(mode === "project" || ["task", "waiting", "calendar"].includes(mode)) && (
        <ProjectSelector id="review-kind-work" works={works} value={value.work_id} required={mode === "project"}
          onChange={(work_id) => onChange({ ...value, work_id })} />
      )}
    </fieldset>
  );
}

/** What the proposal would write, read-only: the values its kind's form would show, empty ones left out. */
export function ProposalPreview({ kind, payload, works, experts }: { kind: string; payload: Payload | null; works: Work[]; experts: Expert[] }) {
  const { t } = useI18n();
  const value = payload ?? {};
  const rows: [string, string][] = [];
  const fields: Field[] = has_form(kind) ? FIELDS[kind] : [];
  for (const f of fields) {
    if (f.kind === "status") {
      const status = text_of(value.status);
      if (status) rows.push([t("common.status"), status === "open" ? t("aiReview.waitingOpen") : code_label("status", status)]);
    } else if (f.kind === "category") {
      const choice = category_choice(value);
      if (choice !== "__keep") {
        rows.push([t("aiReview.projectCategory"), choice === "clinical" ? t("aiReview.clinical") : choice === "non_clinical" ? t("aiReview.nonClinical") : t("aiReview.clearCategory")]);
      }
    } else if (f.kind === "choice") {
      const code = text_of(value[f.member]);
      const label = f.options.find(([option]) => option === code)?.[1];
      if (label) rows.push([t(f.label), t(label)]);
    } else if (f.kind === "check") {
      if (value[f.member] === true) rows.push([t(f.label), t("common.yes")]);
    } else if (f.kind === "time") {
      const at = value[f.member];
      if (typeof at === "number" && at > 0) rows.push([t(f.label), full_time_text(at)]);
    } else if (f.kind === "clinical") {
      const id = value.clinical_work_id;
      if (typeof id === "number") rows.push([t("aiReview.clinicalStudy"), works.find((w) => w.id === id)?.title ?? t("aiReview.projectUnavailable")]);
    } else if (f.kind === "expert") {
      const expert = experts.find((e) => e.id === value.expert_id);
      rows.push([t("aiReview.expertField"), expert ? expert_label(expert) : t("aiReview.reviewExpertIdentity")]);
    } else if (f.kind === "categories") {
      if (Array.isArray(value.categories) && value.categories.length > 0) rows.push([t("aiReview.categories"), value.categories.join("、")]);
    } else {
      const text = text_of(value[f.member]).trim();
      if (text) rows.push([t(f.label), text]);
    }
  }
  if (rows.length === 0) return <p className="hint">{t("aiReview.nothingToFill")}</p>;
  return (
    <dl className="review-preview" data-testid="review-preview">
      {rows.map(([label, text]) => (
        <div key={label} className="review-preview__row">
          <dt>{label}</dt>
          <dd className="pre-wrap">{text}</dd>
        </div>
      ))}
    </dl>
  );
}

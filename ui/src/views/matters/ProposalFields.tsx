import { useState } from "react";
import type { Work } from "../../api/matters";
import { ClinicalStudySelect } from "../../components/ClinicalLinkDisclosure";
import { ProjectSelector } from "../../components/ProjectControls";
import { clinical_choices, is_clinical } from "../../components/project_scope";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { field_value, parse_field } from "../../services/local_time";
import {
  category_choice, change_kind, expert_label, insight_problems, kind_mode, KIND_STATUSES, parse_categories, PROJECT_ITEM_KINDS,
  shown_error, with_category, with_clinical, with_expert, with_member, with_time, type Classification, type Expert,
} from "./proposal_review";

type Payload = Record<string, unknown>;
type Field =
  | { kind: "text" | "area"; member: string; label: string }
  | { kind: "time"; member: string; label: string }
  | { kind: "status" }
  | { kind: "choice"; member: string; label: string; options: [string, string][] }
  | { kind: "check"; member: string; label: string }
  | { kind: "category" }
  | { kind: "clinical" }
  | { kind: "expert" }
  | { kind: "categories" };

const EVENT_KINDS: [string, string][] = [
  ["meeting", "aiReview.eventMeeting"], ["kol_visit", "aiReview.eventVisit"], ["deadline", "aiReview.eventDeadline"],
  ["travel", "aiReview.eventTravel"], ["work_block", "aiReview.eventWorkBlock"], ["other", "aiReview.eventOther"],
];
const PRIORITIES: [string, string][] = [["low", "aiReview.priorityLow"], ["normal", "aiReview.priorityNormal"], ["high", "aiReview.priorityHigh"]];

const PROGRESS: Field[] = [
  { kind: "area", member: "current_state", label: "aiReview.currentState" },
  { kind: "area", member: "next_step", label: "aiReview.nextStep" },
  { kind: "area", member: "remember", label: "aiReview.remember" },
];

const FIELDS: Record<string, Field[]> = {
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
};

const text_of = (value: unknown) => (typeof value === "string" ? value : value === null || value === undefined ? "" : String(value));

/** The form of one kind's payload members; each edit writes the whole payload back. */
export function ProposalFields({ classification, payload, works, experts, onChange }: {
  classification: Classification; payload: Payload | null; works: Work[]; experts: Expert[]; onChange: (next: Payload) => void;
}) {
  const { t, p, lang } = useI18n();
  const [link_error, set_link_error] = useState("");
  const { kind, operation, target_id, work_id } = classification;
  const fields = FIELDS[kind];
  if (!fields) return null;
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
        const link = (await run_command("get_clinical_link", { entityKind: kind, entityId: target_id })) as { revision?: number } | null;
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

  const field = (f: Field, index: number) => {
    switch (f.kind) {
      case "status":
        return (
          <label key={index}>{p("状态", "Status")}{" "}
            <select disabled={disabled} value={text_of(value.status)} onChange={(e) => onChange(with_member(value, "status", e.target.value || null))}>
              <option value="">{p("保持原状态 / 使用默认状态", "Keep current / use default status")}</option>
              {(KIND_STATUSES[kind] ?? []).map((s) => <option key={s} value={s}>{s === "open" ? p("仍在等待", "Open") : t(`status.${s}`)}</option>)}
            </select>
          </label>
        );
      case "category":
        return (
          <label key={index}>{p("项目类别", "Project category")}{" "}
            <select disabled={disabled} value={category_choice(value)} onChange={(e) => onChange(with_category(value, e.target.value, revision))}>
              <option value="__keep">{p("保持现有类别", "Keep existing")}</option>
              <option value="clinical">{p("临床研究", "Clinical")}</option>
              <option value="non_clinical">{p("非临床", "Non-clinical")}</option>
              <option value="__none">{p("清除类别", "Clear")}</option>
            </select>
          </label>
        );
      case "choice":
        return (
          <label key={index}>{t(f.label)}{" "}
            <select disabled={disabled} value={text_of(value[f.member]) || (f.member === "kind" ? "other" : "normal")}
              onChange={(e) => onChange(with_member(value, f.member, e.target.value))}>
              {f.options.map(([code, label]) => <option key={code} value={code}>{t(label)}</option>)}
            </select>
          </label>
        );
      case "check":
        return (
          <label key={index}>
            <input type="checkbox" disabled={disabled} checked={value[f.member] === true}
              onChange={(e) => onChange(with_member(value, f.member, e.target.checked))} /> {t(f.label)}
          </label>
        );
      case "time":
        return (
          <label key={index}>{t(f.label)}{" "}
            <input type="datetime-local" disabled={disabled} value={field_value(typeof value[f.member] === "number" ? (value[f.member] as number) : null)}
              onChange={(e) => onChange(with_time(value, f.member, parse_field(e.target.value)))} />
          </label>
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
          <label key={index} className="field">
            <span>{p("专家", "Expert")} *</span>
            <select disabled={disabled} value={chosen ? String(chosen.id) : ""} aria-label={p("专家", "Expert")}
              onChange={(e) => onChange(with_expert(value, experts.find((x) => String(x.id) === e.target.value)))}>
              <option value="">{p("请选择专家", "Choose the expert")}</option>
              {experts.filter((e) => !e.archived || e.id === chosen?.id).map((e) => (
                <option key={e.id} value={String(e.id)} disabled={Boolean(e.archived)}>{expert_label(e)}</option>
              ))}
            </select>
          </label>
        );
      }
      case "categories":
        return <CategoriesField key={index} disabled={disabled} value={value.categories} onChange={(list) => onChange(with_member(value, "categories", list))} />;
      default:
        return (
          <label key={index}>{t(f.label)}{" "}
            {f.kind === "area"
              ? <textarea rows={2} disabled={disabled} value={text_of(value[f.member])} onChange={(e) => onChange(with_member(value, f.member, e.target.value))} />
              : <input disabled={disabled} value={text_of(value[f.member])} onChange={(e) => onChange(with_member(value, f.member, e.target.value))} />}
          </label>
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
  const { p } = useI18n();
  const [text, set_text] = useState(() => (Array.isArray(value) ? value.join("\n") : ""));
  return (
    <label className="field">
      <span>{p("洞察类别（每行一个）", "Categories (one per line)")} *</span>
      <textarea rows={2} disabled={disabled} value={text} onChange={(e) => { set_text(e.target.value); onChange(parse_categories(e.target.value)); }} />
    </label>
  );
}

/**
 * Where the proposal goes: a new or the updated project, an item filed in a project (which
 * then needs one), a standalone item, an expert insight or the inbox.
 */
export function ProposalKindChooser({ value, loaded, works, onChange }: {
  value: Classification; loaded: Classification; works: Work[]; onChange: (next: Classification) => void;
}) {
  const { t, p } = useI18n();
  const [mode, set_mode] = useState(() => kind_mode(value));
  const work_label = loaded.kind === "work" && loaded.operation === "update" ? p("更新长期项目", "Update the project") : p("新建长期项目", "New long-term project");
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
      <label className="field">
        <span>{p("整理为", "Save as")}</span>
        <select value={mode} aria-label={p("整理为", "Save as")} onChange={(e) => pick_mode(e.target.value)}>
          <option value="work">{work_label}</option>
          <option value="project">{p("归入已有项目", "Add to an existing project")}</option>
          {["task", "waiting", "calendar", "kol_insight"].map((k) => <option key={k} value={k}>{t(`proposal.kind.${k}`)}</option>)}
          <option value="inbox">{p("留在收件箱", "Keep in the inbox")}</option>
        </select>
      </label>
      {mode === "project" && (
        <label className="field">
          <span>{p("项目中的事项", "Item in the project")}</span>
          <select value={value.kind} aria-label={p("项目中的事项", "Item in the project")} onChange={(e) => onChange(change_kind(value, loaded, e.target.value))}>
            {PROJECT_ITEM_KINDS.map((k) => <option key={k} value={k}>{t(`proposal.kind.${k}`)}</option>)}
          </select>
        </label>
      )}
      {(mode === "project" || ["task", "waiting", "calendar"].includes(mode)) && (
        <ProjectSelector id="review-kind-work" works={works} value={value.work_id} required={mode === "project"}
          onChange={(work_id) => onChange({ ...value, work_id })} />
      )}
    </fieldset>
  );
}

import type { AiProposal } from "../../api/confirmation";
import type { Work } from "../../api/matters";
import { useI18n } from "../../services/i18n";
import { field_value, parse_field } from "../../services/local_time";
import { category_choice, KIND_STATUSES, with_category, with_member, with_time } from "./proposal_review";

type Payload = Record<string, unknown>;
type Field =
  | { kind: "text" | "area"; member: string; label: string }
  | { kind: "time"; member: string; label: string }
  | { kind: "status" }
  | { kind: "choice"; member: string; label: string; options: [string, string][] }
  | { kind: "check"; member: string; label: string }
  | { kind: "category" };

const EVENT_KINDS: [string, string][] = [
  ["meeting", "aiReview.eventMeeting"], ["kol_visit", "aiReview.eventVisit"], ["deadline", "aiReview.eventDeadline"],
  ["travel", "aiReview.eventTravel"], ["work_block", "aiReview.eventWorkBlock"], ["other", "aiReview.eventOther"],
];
const PRIORITIES: [string, string][] = [["low", "aiReview.priorityLow"], ["normal", "aiReview.priorityNormal"], ["high", "aiReview.priorityHigh"]];

const FIELDS: Record<string, Field[]> = {
  work: [
    { kind: "status" }, { kind: "category" },
    { kind: "area", member: "current_state", label: "aiReview.currentState" },
    { kind: "area", member: "next_step", label: "aiReview.nextStep" },
    { kind: "area", member: "remember", label: "aiReview.remember" },
    { kind: "area", member: "summary", label: "aiReview.summaryField" },
  ],
  task: [
    { kind: "status" }, { kind: "choice", member: "priority", label: "aiReview.priority", options: PRIORITIES },
    { kind: "time", member: "due_at", label: "aiReview.dueAt" },
    { kind: "time", member: "scheduled_start", label: "aiReview.startAt" },
    { kind: "time", member: "scheduled_end", label: "aiReview.endAt" },
    { kind: "area", member: "notes", label: "aiReview.taskNotes" },
  ],
  waiting: [
    { kind: "status" }, { kind: "text", member: "waiting_for", label: "aiReview.waitingFor" },
    { kind: "time", member: "follow_up_at", label: "aiReview.followUpAt" },
    { kind: "area", member: "notes", label: "aiReview.waitingNotes" },
  ],
  calendar: [
    { kind: "time", member: "start_at", label: "aiReview.startAt" },
    { kind: "time", member: "end_at", label: "aiReview.endAt" },
    { kind: "text", member: "location", label: "aiReview.location" },
    { kind: "choice", member: "kind", label: "aiReview.eventKind", options: EVENT_KINDS },
    { kind: "check", member: "all_day", label: "aiReview.allDay" },
    { kind: "area", member: "notes", label: "aiReview.calendarNotes" },
  ],
  inbox: [{ kind: "area", member: "content", label: "aiReview.inboxContent" }],
  resume_point: [
    { kind: "area", member: "current_state", label: "aiReview.currentState" },
    { kind: "area", member: "next_step", label: "aiReview.nextStep" },
    { kind: "area", member: "remember", label: "aiReview.remember" },
  ],
};

const text_of = (value: unknown) => (typeof value === "string" ? value : value === null || value === undefined ? "" : String(value));

/** The form of one kind's payload members; each edit writes the whole payload back. */
export function ProposalFields({ proposal, payload, works, onChange }: {
  proposal: AiProposal; payload: Payload | null; works: Work[]; onChange: (next: Payload) => void;
}) {
  const { t, p } = useI18n();
  const fields = FIELDS[proposal.kind];
  if (!fields) return null;
  const disabled = payload === null;
  const value = payload ?? {};
  const work = proposal.operation === "update" ? works.find((w) => w.id === proposal.target_id) : undefined;
  const revision = typeof work?.revision === "number" ? work.revision : undefined;

  const field = (f: Field, index: number) => {
    switch (f.kind) {
      case "status":
        return (
          <label key={index}>{p("状态", "Status")}{" "}
            <select disabled={disabled} value={text_of(value.status)} onChange={(e) => onChange(with_member(value, "status", e.target.value || null))}>
              <option value="">{p("保持原状态 / 使用默认状态", "Keep current / use default status")}</option>
              {(KIND_STATUSES[proposal.kind] ?? []).map((s) => <option key={s} value={s}>{s === "open" ? p("仍在等待", "Open") : t(`status.${s}`)}</option>)}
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
      <p className="muted">{t(`aiReview.detailsHint.${proposal.kind}`)}</p>
      {fields.map(field)}
    </fieldset>
  );
}

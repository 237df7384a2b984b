import type { AiProposal, CurrentRecord } from "../../api/confirmation";
import type { InsightRef } from "../../api/experts";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { code_label } from "../../services/codes";
import type { MessageKey } from "../../i18n/zh-CN";
import { useI18n, type I18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { navigate_to } from "../../services/page_events";
import { changed_fields } from "../../services/proposal_review";

export type Snapshot = { value?: CurrentRecord | null; error?: string; key: string };

/** The insight an update rewrites, or that it is gone. */
export function InsightTarget({ insights, targetId }: { insights: InsightRef[] | null; targetId: number | null }) {
  const { t } = useI18n();
  const target = insights?.find((insight) => insight.id === targetId);
  if (insights === null) return null;
  if (!target) return <p className="form-error">{t("aiReview.insightUnavailable")}</p>;
  return (
    <p>{t("aiReview.updatingInsight")}{target.title}{" "}
      <Button kind="quiet" size="s" onClick={() => navigate_to("expert", target.expert_id)}>{t("aiReview.viewOriginal")}</Button>
    </p>
  );
}

// The catalogue keys of the compared members' labels.
const MEMBER_LABELS: Record<string, MessageKey> = {
  title: "aiReview.titleField", work_id: "aiReview.memberProject", status: "common.status", priority: "aiReview.priority",
  category: "aiReview.projectCategory", summary: "aiReview.summaryField", current_state: "aiReview.currentState",
  next_step: "aiReview.nextStep", remember: "aiReview.remember", notes: "aiReview.memberNotes", content: "aiReview.inboxContent",
  waiting_for: "aiReview.waitingFor", due_at: "aiReview.dueAt", follow_up_at: "aiReview.followUpAt",
  scheduled_start: "aiReview.scheduledStart", scheduled_end: "aiReview.scheduledEnd", start_at: "aiReview.startAt",
  end_at: "aiReview.endAt", all_day: "aiReview.allDay", location: "aiReview.location", observation: "aiReview.observation",
  implication: "aiReview.implication", uncertainty: "aiReview.uncertainty", next_question: "aiReview.nextQuestion",
  categories: "aiReview.categories",
};
const TIMES = new Set(["due_at", "follow_up_at", "scheduled_start", "scheduled_end", "start_at", "end_at"]);

function shown_value(member: string, value: unknown, works: readonly Work[], t: I18n["t"]): string {
  if (value === null || value === undefined || value === "") return "—";
  if (TIMES.has(member) && typeof value === "number") return full_time_text(value);
  if (member === "work_id" && typeof value === "number") return works.find((w) => w.id === value)?.title ?? t("aiReview.projectUnavailable");
  if (member === "status" && typeof value === "string") return value === "open" ? t("aiReview.waitingOpen") : code_label("status", value);
  if (member === "priority" && (value === "high" || value === "low" || value === "normal")) {
    return value === "high" ? t("aiReview.priorityHigh") : value === "low" ? t("aiReview.priorityLow") : t("aiReview.priorityNormal");
  }
  if (typeof value === "boolean") return value ? t("common.yes") : t("common.no");
  if (Array.isArray(value)) return value.join("、");
  return typeof value === "string" ? value : JSON.stringify(value);
}

/** The record as it is now beside what the update proposes. */
export function Comparison({ proposal, snapshot, payload, works, onRefresh }: {
  proposal: AiProposal; snapshot?: Snapshot; payload: Record<string, unknown> | null; works: readonly Work[]; onRefresh: () => void;
}) {
  const { t } = useI18n();
  const label = (member: string) => {
    const known = MEMBER_LABELS[member];
    return known === undefined ? member : t(known);
  };
  if (!snapshot || (snapshot.value === undefined && !snapshot.error)) return <p className="muted">{t("aiReview.readingRecord")}</p>;
  if (snapshot.error) return <p className="form-error">{snapshot.error}</p>;
  if (!snapshot.value) return <p className="form-error">{t("aiReview.recordUnavailable")}</p>;
  const rows = changed_fields(proposal, payload ?? {}, snapshot.value.record);
  return (
    <div className="review-compare" data-testid="review-compare">
      <strong>{t("aiReview.thisWillChange")}</strong>
      {rows.length === 0 ? <p className="muted">{t("aiReview.noChanges")}</p> : (
        <table>
          <thead><tr><th /><th>{t("aiReview.currentValue")}</th><th>{t("aiReview.proposedValue")}</th></tr></thead>
          <tbody>{rows.map((row) => (
            <tr key={row.field}>
              <th scope="row">{label(row.field)}</th>
              <td>{shown_value(row.field, row.current, works, t)}</td>
              <td>{shown_value(row.field, row.proposed, works, t)}</td>
            </tr>
          ))}</tbody>
        </table>
      )}
      <Button kind="quiet" size="s" onClick={onRefresh}>{t("aiReview.refreshOriginal")}</Button>
    </div>
  );
}

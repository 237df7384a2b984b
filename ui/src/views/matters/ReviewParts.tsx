import type { AiProposal, CurrentRecord } from "../../api/confirmation";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { code_label } from "../../i18n/codes";
import { useI18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { navigate_to } from "../../shell/events";
import { changed_fields } from "./proposal_review";

export type Snapshot = { value?: CurrentRecord | null; error?: string; key: string };

/** The insight an update rewrites, or that it is gone. */
export function InsightTarget({ insights, targetId }: { insights: { id: number; title: string; expert_id: number | null }[] | null; targetId: number | null }) {
  const { p } = useI18n();
  const target = insights?.find((insight) => insight.id === targetId);
  if (insights === null) return null;
  if (!target) return <p className="form-error">{p("原洞察不可用，请刷新后再确认", "The original insight is unavailable; refresh before confirming")}</p>;
  return (
    <p>{p("将修改的洞察：", "Updating insight: ")}{target.title}{" "}
      <Button kind="quiet" size="s" onClick={() => navigate_to("expert", target.expert_id)}>{p("查看原内容", "View original")}</Button>
    </p>
  );
}

// Labels of the compared members: catalogue keys, or the texts in both languages.
const MEMBER_LABELS: Record<string, string | [string, string]> = {
  title: "aiReview.titleField", work_id: ["归属项目", "Project"], status: ["状态", "Status"], priority: "aiReview.priority",
  category: ["项目类别", "Project category"], summary: "aiReview.summaryField", current_state: "aiReview.currentState",
  next_step: "aiReview.nextStep", remember: "aiReview.remember", notes: ["说明", "Notes"], content: "aiReview.inboxContent",
  waiting_for: "aiReview.waitingFor", due_at: "aiReview.dueAt", follow_up_at: "aiReview.followUpAt",
  scheduled_start: ["安排开始", "Scheduled start"], scheduled_end: ["安排结束", "Scheduled end"], start_at: "aiReview.startAt",
  end_at: "aiReview.endAt", all_day: "aiReview.allDay", location: "aiReview.location", observation: "aiReview.observation",
  implication: "aiReview.implication", uncertainty: "aiReview.uncertainty", next_question: "aiReview.nextQuestion",
  categories: ["洞察类别", "Categories"],
};
const TIMES = new Set(["due_at", "follow_up_at", "scheduled_start", "scheduled_end", "start_at", "end_at"]);

function shown_value(member: string, value: unknown, works: readonly Work[], p: (zh: string, en: string) => string): string {
  if (value === null || value === undefined || value === "") return "—";
  if (TIMES.has(member) && typeof value === "number") return full_time_text(value);
  if (member === "work_id" && typeof value === "number") return works.find((w) => w.id === value)?.title ?? p("项目不可用", "Project unavailable");
  if (member === "status" && typeof value === "string") return value === "open" ? p("仍在等待", "Open") : code_label("status", value);
  if (member === "priority" && (value === "high" || value === "low" || value === "normal")) {
    return value === "high" ? p("高", "High") : value === "low" ? p("低", "Low") : p("普通", "Normal");
  }
  if (typeof value === "boolean") return value ? p("是", "Yes") : p("否", "No");
  if (Array.isArray(value)) return value.join("、");
  return typeof value === "string" ? value : JSON.stringify(value);
}

/** The record as it is now beside what the update proposes. */
export function Comparison({ proposal, snapshot, payload, works, onRefresh }: {
  proposal: AiProposal; snapshot?: Snapshot; payload: Record<string, unknown> | null; works: readonly Work[]; onRefresh: () => void;
}) {
  const { t, p } = useI18n();
  const label = (member: string) => {
    const known = MEMBER_LABELS[member];
    return known === undefined ? member : typeof known === "string" ? t(known) : p(known[0], known[1]);
  };
  if (!snapshot || (snapshot.value === undefined && !snapshot.error)) return <p className="muted">{p("正在读取当前内容…", "Reading the current record…")}</p>;
  if (snapshot.error) return <p className="form-error">{snapshot.error}</p>;
  if (!snapshot.value) return <p className="form-error">{p("原记录已不可用，请刷新后再核对。", "The original record is unavailable; refresh and review again.")}</p>;
  const rows = changed_fields(proposal, payload ?? {}, snapshot.value.record);
  return (
    <div className="review-compare" data-testid="review-compare">
      <strong>{p("这次将修改", "This will change")}</strong>
      {rows.length === 0 ? <p className="muted">{p("已对照的字段与当前内容一致，可展开下方详情核对其他安排。", "The compared fields match the current record.")}</p> : (
        <table>
          <thead><tr><th /><th>{p("目前", "Current")}</th><th>{p("拟更新为", "Proposed")}</th></tr></thead>
          <tbody>{rows.map((row) => (
            <tr key={row.field}>
              <th scope="row">{label(row.field)}</th>
              <td>{shown_value(row.field, row.current, works, p)}</td>
              <td>{shown_value(row.field, row.proposed, works, p)}</td>
            </tr>
          ))}</tbody>
        </table>
      )}
      <Button kind="quiet" size="s" onClick={onRefresh}>{p("刷新原记录", "Refresh original")}</Button>
    </div>
  );
}

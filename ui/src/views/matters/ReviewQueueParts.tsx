import type { ReactNode } from "react";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { Tabs } from "../../components/Tabs";
import { code_label } from "../../services/codes";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../services/page_events";
import { display_status, MAX_GROUP } from "../../services/proposal_review";
import { review_status_text, STATUSES } from "./review_labels";
import type { ReviewFilters } from "./use_review_filters";
import type { ReviewQueue } from "./use_review_queue";

/** The queue's titles (of a work's suggestions, with the way to all of them) and its refresh. */
export function ReviewHeader({ workId, work_title, busy, onRefresh }: { workId?: number; work_title?: string; busy: boolean; onRefresh: () => void }) {
  const { t } = useI18n();
  return (
    <header className="review-queue__header">
      <div className="review-queue__titles">
        <h3>{workId ? `${t("aiReview.workTitle")} · ${work_title ?? ""}` : t("aiReview.title")}</h3>
        <p className="hint">{t("aiReview.queueHint")}</p>
      </div>
      <div className="review-queue__tools">
        {workId !== undefined && (
          <Button kind="quiet" size="s" onClick={() => navigate_to({ view: "matters", section: "review" })}>{t("aiReview.allProjects")}</Button>
        )}
        <Button kind="secondary" size="s" icon="refresh" disabled={busy} onClick={onRefresh}>{t("common.refresh")}</Button>
      </div>
    </header>
  );
}

/** The two queues as tabs, and the status and run filters with the history. */
export function ReviewBar({ filters, counts, run_choices, runs_error }: {
  filters: Pick<ReviewFilters, "status" | "run_filter" | "pick_tab" | "choose_status" | "choose_run">;
  counts: ReviewQueue["counts"]; run_choices: readonly number[]; runs_error: string;
}) {
  const i18n = useI18n();
  const { t } = i18n;
  const { status } = filters;
  const queue_tab = status === "pending" || status === "deferred" ? status : "";
  return (
    <div className="review-queue__bar">
      <Tabs label={t("aiReview.reviewQueue")} value={queue_tab} onChange={filters.pick_tab} items={[
        { value: "pending", label: `${t("code.proposalStatus.pending")} (${counts.pending})`, testId: "review-tab-pending" },
        { value: "deferred", label: `${t("aiReview.forLater")} (${counts.deferred})`, testId: "review-tab-deferred" },
      ]} />
      <details className="review-filters" open={status !== "pending" && status !== "deferred" ? true : undefined}>
        <summary>{t("aiReview.filterHistory")}</summary>
        <div className="review-filters__fields">
          <Field label={t("common.status")}>
            <Select value={status} testId="review-status-filter" onChange={filters.choose_status}
              options={STATUSES.map((value) => ({ value, label: review_status_text(value, i18n) }))} />
          </Field>
          <Field label={t("aiReview.filterRun")}>
            <Select value={filters.run_filter} testId="review-run-filter" onChange={filters.choose_run}
              options={[{ value: "all", label: t("aiReview.allRuns") }, ...run_choices.map((id) => ({ value: String(id), label: `#${id}` }))]} />
          </Field>
        </div>
        {runs_error && <p className="hint" role="status" data-testid="review-runs-error">{runs_error}</p>}
      </details>
    </div>
  );
}

/** The proposals in view; with more than one pending, the group to confirm together. */
export function ReviewList({ queue, group, busy, feedback, onSelect, onTick, onConfirmGroup }: {
  queue: Pick<ReviewQueue, "visible" | "pending_visible" | "chosen" | "current">; group: ReadonlySet<number>; busy: boolean; feedback: ReactNode;
  onSelect: (id: number) => void; onTick: (id: number, checked: boolean) => void; onConfirmGroup: () => void;
}) {
  const i18n = useI18n();
  const { t } = i18n;
  const { visible, pending_visible, chosen } = queue;
  const grouped = pending_visible.length > 1;
  return (
    <div className="review-queue__list">
      <h4>{t("aiReview.suggestions")} ({visible.length})</h4>
      {grouped && (
        <div className="review-group" data-testid="review-group">
          <strong>{t("aiReview.reviewRelatedSuggestions")}</strong>
          <p className="hint">{t("aiReview.groupHint")}</p>
          <Button size="s" disabled={busy || chosen.length === 0 || chosen.length > MAX_GROUP} onClick={onConfirmGroup}>
            {t("aiReview.confirmSelected")} ({chosen.length})
          </Button>
          {feedback}
        </div>
      )}
      <ul className="review-rows">
        {visible.map((item) => (
          <li key={item.id} data-testid="review-row">
            <ListRow
              title={item.title}
              meta={`${code_label("proposal_kind", item.kind)} · ${review_status_text(display_status(item), i18n)}${item.reason ? ` · ${item.reason}` : ""}`}
              selected={item.id === queue.current?.id}
              onClick={() => onSelect(item.id)}
            >
              {item.status === "pending" && grouped && (
                <Checkbox label={t("aiReview.confirmTogether")} checked={group.has(item.id)} onChange={(checked) => onTick(item.id, checked)} />
              )}
            </ListRow>
          </li>
        ))}
      </ul>
    </div>
  );
}

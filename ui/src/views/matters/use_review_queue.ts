import { useMemo } from "react";
import type { AnalysisRun } from "../../api/analysis";
import type { AiProposal } from "../../api/confirmation";
import { display_status, filter_by_run, filter_by_status, in_scope, run_options } from "../../services/proposal_review";
import type { ReviewFilters } from "./use_review_filters";

/** The queue as filtered: the proposals in view, the open one and its place, the pending ones and those ticked. */
export function useReviewQueue(filters: ReviewFilters, proposals: AiProposal[], runs: AnalysisRun[], workId?: number, runId?: number) {
  const { status, run_filter, selected_id, group } = filters;
  const considered = useMemo(() => in_scope(proposals, workId), [proposals, workId]);
  const visible = useMemo(() => filter_by_run(filter_by_status(considered, status), run_filter), [considered, status, run_filter]);
  const run_choices = useMemo(() => run_options(runs.map((run) => run.id), considered, workId, runId), [runs, considered, workId, runId]);
  const current = visible.find((item) => item.id === selected_id) ?? visible[0] ?? null;
  const pending_visible = visible.filter((item) => item.status === "pending");
  const chosen = pending_visible.filter((item) => group.has(item.id));
  const counts = {
    pending: considered.filter((item) => display_status(item) === "pending").length,
    deferred: considered.filter((item) => display_status(item) === "deferred").length,
  };
  const position = current ? visible.findIndex((item) => item.id === current.id) : -1;
  return { considered, visible, run_choices, current, pending_visible, chosen, counts, position };
}

export type ReviewQueue = ReturnType<typeof useReviewQueue>;

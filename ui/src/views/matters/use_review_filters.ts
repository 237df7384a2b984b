import { useState } from "react";

/** What the queue shows: the status and run filters, the open proposal and the group ticked to confirm together. */
export function useReviewFilters(focusId?: number, runId?: number) {
  const [status, set_status] = useState("pending");
  const [run_filter, set_run_filter] = useState(runId !== undefined ? String(runId) : "all");
  const [selected_id, set_selected_id] = useState<number | null>(focusId ?? null);
  const [group, set_group] = useState<Set<number>>(new Set());

  const choose_status = (next: string) => {
    set_status(next);
    set_selected_id(null);
  };
  const choose_run = (next: string) => {
    set_run_filter(next);
    set_selected_id(null);
  };
  const pick_tab = (tab: string) => {
    set_status(tab);
    set_run_filter("all");
    set_selected_id(null);
  };
  const tick = (id: number, checked: boolean) => set_group((all) => {
    const next = new Set(all);
    if (checked) next.add(id); else next.delete(id);
    return next;
  });
  const untick = (id: number) => set_group((all) => new Set([...all].filter((other) => other !== id)));

  return {
    status, set_status, run_filter, set_run_filter, selected_id, set_selected_id, group, set_group,
    choose_status, choose_run, pick_tab, tick, untick,
  };
}

export type ReviewFilters = ReturnType<typeof useReviewFilters>;

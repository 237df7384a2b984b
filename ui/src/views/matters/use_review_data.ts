import { useCallback, useEffect, useRef, useState } from "react";
import { read_analysis_runs, type AnalysisRun } from "../../api/analysis";
import { classification_memory_stats, list_review_proposals, type AiProposal } from "../../api/confirmation";
import type { InsightRef } from "../../api/experts";
import { list_kol_experts, list_kol_insights } from "../../api/kol";
import type { Work } from "../../api/matters";
import { list_works } from "../../api/works";
import { useRefresh } from "../../services/refresh";
import { memory_stats, NO_MEMORY, type MemoryStats } from "./analysis_status";
import { display_status, merge_proposals, shown_error, type Expert } from "../../services/proposal_review";

const now_seconds = () => Math.floor(Date.now() / 1000);

/**
 * The review's records, read again when proposals or analyses change: the proposals with the works,
 * then the runs, experts, insights and memory counts, each of which may fail alone. A focus id
 * chooses, once, the status its proposal shows under.
 */
export function useReviewData(focusId: number | undefined, on_error: (text: string) => void, on_focus: (status: string) => void) {
  const [proposals, set_proposals] = useState<AiProposal[]>([]);
  const [works, set_works] = useState<Work[]>([]);
  const [runs, set_runs] = useState<{ list: AnalysisRun[]; error: string }>({ list: [], error: "" });
  const [memory, set_memory] = useState<MemoryStats>(NO_MEMORY);
  const [experts, set_experts] = useState<Expert[]>([]);
  const [insights, set_insights] = useState<InsightRef[] | null>(null);
  const focused = useRef(false);
  const revisions = [useRefresh("proposals"), useRefresh("analysis")];
  const callbacks = useRef({ on_error, on_focus });
  callbacks.current = { on_error, on_focus };

  const load = useCallback(async () => {
    try {
      const [{ recent, pending }, work_list] = await Promise.all([list_review_proposals(now_seconds()), list_works()]);
      const merged = merge_proposals(recent, pending);
      set_proposals(merged);
      set_works(work_list);
      read_analysis_runs(20).then(
        (list) => set_runs({ list, error: "" }),
        (failure: Error) => set_runs({ list: [], error: shown_error(failure.message) }),
      );
      list_kol_experts<Expert>().then(set_experts, () => set_experts([]));
      list_kol_insights<InsightRef>(null).then(set_insights, () => set_insights(null));
      // The statistics only count what is remembered: without them they count nothing.
      classification_memory_stats().then((stats) => set_memory(memory_stats(stats)), () => set_memory(NO_MEMORY));
      if (focusId && !focused.current) {
        focused.current = true;
        const target = merged.find((item) => item.id === focusId);
        if (target) callbacks.current.on_focus(display_status(target));
      }
    } catch (failure) {
      callbacks.current.on_error(shown_error((failure as Error).message));
    }
  }, [focusId]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void load(), [load, ...revisions]);

  return { proposals, set_proposals, works, runs, memory, experts, insights, load };
}

export type ReviewData = ReturnType<typeof useReviewData>;

import { useCallback, useEffect, useState } from "react";
import { current_record, type AiProposal } from "../../api/confirmation";
import { shown_error } from "../../services/proposal_review";
import type { Snapshot } from "./ReviewParts";

const snapshot_key = (item: AiProposal) => `${item.kind}:${item.target_id}`;

/** The records that pending updates would change, as read when opened (again after a kind or target change). */
export function useReviewSnapshots(current: AiProposal | null) {
  const [snapshots, set_snapshots] = useState<Record<number, Snapshot>>({});

  const load_snapshot = useCallback((item: AiProposal) => {
    const key = snapshot_key(item);
    set_snapshots((all) => ({ ...all, [item.id]: { key } }));
    current_record(item.id).then(
      (value) => set_snapshots((all) => ({ ...all, [item.id]: { key, value } })),
      (failure: Error) => set_snapshots((all) => ({ ...all, [item.id]: { key, error: shown_error(failure.message) } })),
    );
  }, []);
  useEffect(() => {
    if (!current || current.status !== "pending" || current.operation !== "update" || !current.target_id) return;
    const known = snapshots[current.id];
    if (!known || known.key !== snapshot_key(current)) load_snapshot(current);
  }, [current, snapshots, load_snapshot]);

  // The token of the record as read, while it is the record the proposal still targets.
  const loaded_token = (item: AiProposal): string | null => {
    const snap = snapshots[item.id];
    return snap && snap.key === snapshot_key(item) && snap.value ? snap.value.token : null;
  };
  return { snapshots, load_snapshot, loaded_token };
}

export type ReviewSnapshots = ReturnType<typeof useReviewSnapshots>;

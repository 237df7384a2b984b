import { useState } from "react";
import { delete_proposal, resolve_proposal, type AiProposal } from "../../api/confirmation";
import { bump } from "../../services/refresh";

export interface ReviewAsk { kind: "delete" | "resolve"; proposal: AiProposal; error: string }

/** Deleting a review record or resolving an insight, once the user confirms in the dialog. */
export function useReviewDialog(set_busy: (busy: boolean) => void, untick: (id: number) => void) {
  const [dialog, set_dialog] = useState<ReviewAsk | null>(null);

  const finish = async () => {
    if (!dialog) return;
    set_busy(true);
    try {
      if (dialog.kind === "delete") await delete_proposal(dialog.proposal);
      else await resolve_proposal(dialog.proposal);
      untick(dialog.proposal.id);
      set_dialog(null);
      bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "brief", "analysis");
    } catch (failure) {
      set_dialog({ ...dialog, error: (failure as Error).message });
    } finally {
      set_busy(false);
    }
  };

  return {
    dialog,
    ask: (kind: ReviewAsk["kind"], proposal: AiProposal) => set_dialog({ kind, proposal, error: "" }),
    close: () => set_dialog(null),
    finish,
  };
}

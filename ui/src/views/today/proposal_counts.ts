import { Store } from "../../services/store";

/** The suggestions the decision card last counted: those of the latest analysis and the other pending ones. */
export interface ProposalCounts {
  fresh: number;
  others: number;
}

// Shared by the decision card, which loads them, and the agenda's day line and tile, which show them.
export const proposal_counts = new Store<ProposalCounts | null>(null);

import { useEffect, useRef, useState } from "react";
import type { ProposalApplyResult } from "../../api/confirmation";

export type Receipt = { text: string; result: ProposalApplyResult; undone?: boolean };
// Where the answer to an action shows: beside the control that was used, while it is on screen.
export type Place = "top" | "group" | "detail";

// How long after an answer the reloads it sets off may still move it.
const SETTLING_MS = 2000;

// The place asked for when it is on screen, else the top of the section.
export function feedback_place(wanted: Place, group_shown: boolean, detail_shown: boolean): Place {
  if (wanted === "group" && group_shown) return "group";
  if (wanted === "detail" && detail_shown) return "detail";
  return "top";
}

/** The answer to the last action: its error, the receipt of a confirmation or what became of a declined or deferred one. */
export function useReviewFeedback() {
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [receipt, set_receipt] = useState<Receipt | null>(null);
  // What became of the last proposal declined or put off.
  const [decided, set_decided] = useState("");
  const [feedback_at, set_feedback_at] = useState<Place>("top");
  const feedback_ref = useRef<HTMLDivElement>(null);
  // A new answer scrolls into view wherever the user has scrolled to, and is kept there while the
  // queue and the next proposal, loaded after it, change the page around it.
  const settling_until = useRef(0);
  useEffect(() => {
    settling_until.current = Date.now() + SETTLING_MS;
    feedback_ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [error, receipt, decided]);
  useEffect(() => {
    if (Date.now() < settling_until.current) feedback_ref.current?.scrollIntoView?.({ block: "nearest" });
  });

  return { busy, set_busy, error, set_error, receipt, set_receipt, decided, set_decided, feedback_at, set_feedback_at, feedback_ref };
}

export type ReviewFeedbackState = ReturnType<typeof useReviewFeedback>;

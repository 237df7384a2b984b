import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../services/page_events";
import type { Place, Receipt, ReviewFeedbackState } from "./use_review_feedback";

/** The answer to the last action where it is shown: its error, the receipt with the way to undo, or the decision. */
export function ReviewFeedback({ error, receipt, decided, busy, feedback_ref, place, onUndo }: Pick<ReviewFeedbackState, "error" | "receipt" | "decided" | "busy" | "feedback_ref"> & {
  place: Place; onUndo: (receipt: Receipt) => void;
}) {
  const { t } = useI18n();
  if (!(error || receipt || decided)) return null;
  return (
    <div className="review-feedback" ref={feedback_ref} data-testid="review-feedback" data-place={place}>
      {error && <p className="field-error" role="alert" data-testid="review-error">{error}</p>}
      {receipt && (
        <div className="review-receipt" role="status" data-testid="review-receipt">
          <span>{receipt.undone ? t("aiReview.undoneSuggestionReturned") : `${t("aiReview.savedPrefix")}${receipt.text}`}</span>
          {!receipt.undone && (
            <>
              <Button kind="quiet" size="s" onClick={() => navigate_to(receipt.result.kind, receipt.result.target_id)}>{t("aiReview.viewItem")}</Button>
              <Button kind="quiet" size="s" disabled={busy} onClick={() => onUndo(receipt)}>{t("aiReview.undo")}</Button>
            </>
          )}
        </div>
      )}
      {decided && <p className="review-receipt" role="status" data-testid="review-decided">{decided}</p>}
    </div>
  );
}

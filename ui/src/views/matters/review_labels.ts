import { code_label } from "../../services/codes";
import type { I18n } from "../../services/i18n";

export const STATUSES = ["all", "pending", "deferred", "confirmed", "resolved", "completed", "rejected", "superseded"];
// The statuses the review names with its own catalogue texts.
const REVIEW_STATUSES = ["pending", "deferred", "confirmed", "rejected", "superseded"];

export function review_status_text(value: string, { t }: Pick<I18n, "t">): string {
  if (value === "resolved") return t("status.resolved");
  if (value === "completed") return t("aiReview.roundCompleted");
  if (value === "all") return t("aiReview.filterAll");
  return REVIEW_STATUSES.includes(value) ? t(`aiReview.status${value.charAt(0).toUpperCase()}${value.slice(1)}`) : code_label("proposal_status", value);
}

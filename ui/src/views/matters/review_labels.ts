import { code_label } from "../../services/codes";
import type { MessageKey } from "../../i18n/zh-CN";
import type { I18n } from "../../services/i18n";

export const STATUSES = ["all", "pending", "deferred", "confirmed", "resolved", "completed", "rejected", "superseded"];
// The statuses the review names with its own catalogue texts.
const REVIEW_STATUSES = new Map<string, MessageKey>([
  ["pending", "aiReview.statusPending"], ["deferred", "aiReview.statusDeferred"], ["confirmed", "aiReview.statusConfirmed"],
  ["rejected", "aiReview.statusRejected"], ["superseded", "aiReview.statusSuperseded"],
]);

export function review_status_text(value: string, { t }: Pick<I18n, "t">): string {
  if (value === "resolved") return t("status.resolved");
  if (value === "completed") return t("aiReview.roundCompleted");
  if (value === "all") return t("aiReview.filterAll");
  const own = REVIEW_STATUSES.get(value);
  return own ? t(own) : code_label("proposal_status", value);
}

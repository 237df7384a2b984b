import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../services/i18n";
import type { ReviewAsk } from "./use_review_dialog";

/** Asks before a review record is deleted or an insight marked resolved, and says what stays. */
export function ReviewDialog({ dialog, busy, close, finish }: { dialog: ReviewAsk | null; busy: boolean; close: () => void; finish: () => Promise<void> }) {
  const { t } = useI18n();
  return (
    <Dialog open={dialog !== null} onClose={close}
      title={dialog?.kind === "resolve" ? t("aiReview.resolveTitle") : t("aiReview.deleteTitle")}
      footer={<>
        <Button kind="secondary" onClick={close}>{t("common.cancel")}</Button>
        <Button kind={dialog?.kind === "delete" ? "danger" : "primary"} disabled={busy} onClick={() => void finish()}>
          {dialog?.kind === "resolve" ? t("aiReview.markResolved") : t("aiReview.confirmDelete")}
        </Button>
      </>}>
      <p className="record-preview__title">{dialog?.proposal.title}</p>
      {dialog?.kind === "resolve" ? (
        <p>{t("aiReview.resolveText")}</p>
      ) : (
        <p>{t("aiReview.deleteText")}</p>
      )}
      {dialog?.error && <p className="field-error" role="alert">{dialog.error}</p>}
    </Dialog>
  );
}

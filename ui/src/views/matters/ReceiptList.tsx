import { useCallback, useEffect, useState } from "react";
import { list_receipts, undo_confirmation, type ProposalReceipt } from "../../api/confirmation";
import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { bump, useRefresh } from "../../services/refresh";
import { shown_error } from "../../services/proposal_review";

/** The newest confirmation receipts; an active one can be undone as a whole. */
export function ReceiptList() {
  const { t } = useI18n();
  const [receipts, set_receipts] = useState<ProposalReceipt[]>([]);
  const [error, set_error] = useState("");
  const [busy, set_busy] = useState(false);
  const revision = useRefresh("proposals");

  const load = useCallback(() => {
    list_receipts().then(set_receipts, (failure: Error) => set_error(shown_error(failure.message)));
  }, []);
  useEffect(load, [load, revision]);

  const undo = async (receipt: ProposalReceipt) => {
    set_busy(true);
    set_error("");
    try {
      await undo_confirmation(receipt.id);
      bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "brief", "analysis");
    } catch (failure) {
      set_error(shown_error((failure as Error).message));
    } finally {
      set_busy(false);
      load();
    }
  };

  return (
    <div className="receipt-list" data-testid="receipt-list">
      {error && <p className="form-error" role="alert">{error}</p>}
      {receipts.length === 0 && <p className="muted">{t("memory.noConfirmationsYet")}</p>}
      <ul>
        {receipts.map((receipt) => (
          <li key={receipt.id} data-testid="receipt-row">
            <span>{full_time_text(receipt.created_at)}</span>
            <span> · {t("memory.suggestionCount", { count: receipt.proposal_ids.length })}</span>
            {receipt.undone_at !== null ? (
              <span className="muted"> · {t("memory.undone")}</span>
            ) : (
              <Button variant="ghost" disabled={busy} onClick={() => void undo(receipt)}>{t("memory.undo")}</Button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

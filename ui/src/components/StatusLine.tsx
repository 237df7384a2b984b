import { useState } from "react";
import { useI18n } from "../services/i18n";
import { Button } from "./Button";
import { Dialog } from "./Dialog";

export interface StatusLineProps {
  message: string | null | undefined;
  kind?: "error" | "info";
  onRetry?: () => void;
  onDismiss?: () => void;
}

export function StatusLine({ message, kind = "error", onRetry, onDismiss }: StatusLineProps) {
  const { t, backend } = useI18n();
  const [details, set_details] = useState(false);
  if (!message) return null;
  const is_error = kind === "error";
  const shown = backend(message);
  return (
    <div className={`status-line status-line--${kind}`} role={is_error ? "alert" : "status"}>
      <button type="button" className="status-line__message" title={shown} onClick={() => set_details(true)}>
        {shown}
      </button>
      <Button kind="quiet" size="s" onClick={() => set_details(true)}>{t("common.details")}</Button>
      {onRetry && <Button kind="quiet" size="s" onClick={onRetry}>{t("code.trigger.retry")}</Button>}
      {onDismiss && <Button kind="quiet" size="s" icon="close" aria-label={t("common.dismiss")} onClick={onDismiss} />}
      <Dialog
        open={details}
        title={is_error ? t("common.errorDetails") : t("common.noticeDetails")}
        onClose={() => set_details(false)}
      >
        <p className="pre-wrap">{shown}</p>
      </Dialog>
    </div>
  );
}

import { useState } from "react";
import { useI18n } from "../services/i18n";
import { useStore } from "../services/store";
import { dismiss_toast, toast } from "../services/toast";
import { Dialog } from "./Dialog";

export function ToastArea() {
  const current = useStore(toast);
  const { t, p } = useI18n();
  const [details, set_details] = useState<string | null>(null);
  return (
    <div className="toast-area">
      {current && (
        <div
          key={current.id}
          className={`toast toast--${current.kind}`}
          role={current.kind === "error" ? "alert" : "status"}
          data-testid="toast"
        >
          <button type="button" className="toast__message" title={current.message} onClick={() => set_details(current.message)}>
            {current.message}
          </button>
          <button type="button" className="btn btn--ghost btn--small" onClick={() => set_details(current.message)}>
            {p("详情", "Details")}
          </button>
          <button
            type="button"
            className="icon-btn"
            aria-label={t("common.cancel")}
            title={t("common.cancel")}
            onClick={() => dismiss_toast(current.id)}
          >
            ×
          </button>
        </div>
      )}
      <Dialog open={details !== null} title={p("通知详情", "Notification details")} onClose={() => set_details(null)}>
        <p className="pre-wrap">{details}</p>
      </Dialog>
    </div>
  );
}

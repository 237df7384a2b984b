import { useState } from "react";
import { useI18n } from "../services/i18n";
import { useStore } from "../services/store";
import { dismiss_toast, toast, toast_text, type ToastMessage } from "../services/toast";
import { Dialog } from "./Dialog";
import { Toast } from "./Toast";

export function ToastArea() {
  const current = useStore(toast);
  const { t, backend } = useI18n();
  const [details, set_details] = useState<ToastMessage | null>(null);
  return (
    <div className="toast-area">
      {current && (
        <Toast
          key={current.id}
          kind={current.kind}
          message={toast_text(current.message)}
          onOpen={() => set_details(current.message)}
          onDismiss={() => dismiss_toast(current.id)}
        />
      )}
      <Dialog open={details !== null} title={t("common.notificationDetails")} onClose={() => set_details(null)}>
        <p className="pre-wrap">{details === null ? null : backend(toast_text(details))}</p>
      </Dialog>
    </div>
  );
}

import { useState } from "react";
import { useI18n } from "../services/i18n";
import { useStore } from "../services/store";
import { dismiss_toast, toast } from "../services/toast";
import { Dialog } from "./Dialog";
import { Toast } from "./Toast";

export function ToastArea() {
  const current = useStore(toast);
  const { t, backend } = useI18n();
  const [details, set_details] = useState<string | null>(null);
  return (
    <div className="toast-area">
      {current && (
        <Toast
          key={current.id}
          kind={current.kind}
          message={current.message}
          onOpen={() => set_details(current.message)}
          onDismiss={() => dismiss_toast(current.id)}
        />
      )}
      <Dialog open={details !== null} title={t("common.notificationDetails")} onClose={() => set_details(null)}>
        <p className="pre-wrap">{details === null ? null : backend(details)}</p>
      </Dialog>
    </div>
  );
}

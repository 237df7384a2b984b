import type { ReactNode } from "react";
import { useI18n } from "../services/i18n";
import type { ToastKind } from "../services/toast";
import { Button } from "./Button";

export interface ToastProps {
  kind: ToastKind;
  message: string;
  onOpen: () => void;
  onDismiss: () => void;
  /** An action of its own, such as undo. */
  action?: ReactNode;
}

/** One notice at the window's corner: its text (three lines at most), details, and ×. */
export function Toast({ kind, message, onOpen, onDismiss, action }: ToastProps) {
  const { t, backend } = useI18n();
  const shown = backend(message);
  return (
    <div className={`toast toast--${kind}`} role={kind === "error" ? "alert" : "status"} data-testid="toast">
      <button type="button" className="toast__message" title={shown} onClick={onOpen}>
        {shown}
      </button>
      {action}
      <Button kind="quiet" size="s" onClick={onOpen}>{t("common.details")}</Button>
      <Button kind="quiet" size="s" icon="close" aria-label={t("common.cancel")} onClick={onDismiss} />
    </div>
  );
}

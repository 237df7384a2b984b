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
  const { p } = useI18n();
  const [details, set_details] = useState(false);
  if (!message) return null;
  const is_error = kind === "error";
  return (
    <div className={`status-line status-line--${kind}`} role={is_error ? "alert" : "status"}>
      <button type="button" className="status-line__message" title={message} onClick={() => set_details(true)}>
        {message}
      </button>
      <Button kind="quiet" size="s" onClick={() => set_details(true)}>{p("详情", "Details")}</Button>
      {onRetry && <Button kind="quiet" size="s" onClick={onRetry}>{p("重试", "Retry")}</Button>}
      {onDismiss && <Button kind="quiet" size="s" icon="close" aria-label={p("关闭", "Dismiss")} onClick={onDismiss} />}
      <Dialog
        open={details}
        title={is_error ? p("错误详情", "Error details") : p("提示详情", "Details")}
        onClose={() => set_details(false)}
      >
        <p className="pre-wrap">{message}</p>
      </Dialog>
    </div>
  );
}

import { useState } from "react";
import { error_text } from "../services/call";
import { useI18n } from "../services/i18n";
import { Button } from "./Button";

export interface RetryButtonProps {
  /** Starts the retry; its refusal is shown beside the button. */
  attempt: () => Promise<unknown>;
  onDone?: (outcome: unknown) => void;
  testId?: string;
}

/** "Retry" beside the message that offers it, busy while it runs. */
export function RetryButton({ attempt, onDone, testId }: RetryButtonProps) {
  const { t } = useI18n();
  const [busy, set_busy] = useState(false);
  const [failure, set_failure] = useState("");
  const retry = async () => {
    set_busy(true);
    set_failure("");
    try {
      const outcome = await attempt();
      onDone?.(outcome);
    } catch (reason) {
      set_failure(error_text(reason));
    } finally {
      set_busy(false);
    }
  };
  return (
    <span className="retry-button">
      <Button kind="secondary" size="s" loading={busy} onClick={() => void retry()} testId={testId}>{t("common.retry")}</Button>
      {failure && <span className="retry-button__failure" role="alert">{failure}</span>}
    </span>
  );
}

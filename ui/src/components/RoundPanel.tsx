import { useEffect, useState } from "react";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { run_analysis_now } from "../api/analysis";
import { complete_secretary_round, secretary_round_status, start_workspace_work_draft, type RoundStatus } from "../api/works";
import type { MessageKey } from "../i18n/zh-CN";
import { useI18n } from "../services/i18n";
import { bump, useRefresh } from "../services/refresh";
import { navigate_to } from "../services/page_events";


const READY: MessageKey = "work.roundReady";
const STATE_LABELS: Record<string, MessageKey> = {
  ready: READY,
  running: "work.roundRunning",
  waiting_review: "work.roundWaitingReview",
  waiting_progress: "work.roundWaitingProgress",
};

// The secretary's rounds of one work, or of the scopes one proposal touches; a failing
// command shows its text as it came.
export function RoundPanel({ workId, proposalId, hasProgress = true }: { workId?: number; proposalId?: number; hasProgress?: boolean }) {
  const { t } = useI18n();
  const revision = useRefresh("global");
  const [rows, set_rows] = useState<RoundStatus[]>([]);
  const [error, set_error] = useState("");
  const [closing, set_closing] = useState<RoundStatus | null>(null);
  const [busy, set_busy] = useState(false);

  useEffect(() => {
    let current = true;
    set_error("");
    secretary_round_status(workId ?? null, workId === undefined ? proposalId ?? null : null).then(
      (value) => current && set_rows(Array.isArray(value) ? value : []),
      (failure) => current && set_error((failure as Error).message),
    );
    return () => {
      current = false;
    };
  }, [workId, proposalId, revision]);

  const complete = async () => {
    if (!closing) return;
    set_busy(true);
    try {
      await complete_secretary_round(closing.scope, closing.epoch);
      set_closing(null);
      bump("proposals", "works", "brief");
      const next = closing.scope.startsWith("work:")
        ? start_workspace_work_draft(null, Number(closing.scope.slice(5)))
        : run_analysis_now();
      await next;
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_busy(false);
    }
  };

  // A project without any progress has nothing the next step could start from: its ready round says nothing.
  const shown = hasProgress ? rows : rows.filter((row) => row.state !== "ready");
  if (!error && shown.length === 0) return null;
  return (
    <div className="card round-panel" data-testid="round-panel">
      <h4>{t("work.secretaryPace")}</h4>
      {error && <p className="field-error" role="status" data-testid="round-panel-status">{error}</p>}
      {shown.map((row) => {
        const label = STATE_LABELS[row.state] ?? READY;
        return (
          <div key={row.scope} className="row">
            <strong>{t(label)}</strong>
            <span className="muted">
              {t("work.acceptingSuggestionsKeepsThem")}
            </span>
            {row.pending > 0 && workId !== undefined && (
              <Button variant="ghost" onClick={() => navigate_to({ view: "matters", section: "review", workId })}>
                {t("work.reviewSuggestions")} · {row.pending}
              </Button>
            )}
            {(row.state === "waiting_review" || row.state === "waiting_progress") && (
              <Button variant="secondary" onClick={() => set_closing(row)}>
                {t("work.roundComplete")}
              </Button>
            )}
          </div>
        );
      })}
      <Dialog
        open={closing !== null}
        title={t("work.finishRound")}
        onClose={() => set_closing(null)}
        dismissible={!busy}
        footer={
          <>
            <Button variant="secondary" disabled={busy} onClick={() => set_closing(null)}>{t("work.keepWaiting")}</Button>
            <Button loading={busy} onClick={() => void complete()}>{t("work.completeAnalyse")}</Button>
          </>
        }
      >
        <p>
          {t("work.anyUndecidedSuggestionsRound")}
        </p>
        <p>{t("work.secretaryWillUseAccumulated")}</p>
      </Dialog>
    </div>
  );
}

import { useCallback, useEffect, useState } from "react";
import {
  confirm_proposal, defer_proposal, delete_proposal, list_latest_proposals, list_pending_proposals, save_classification,
  undo_confirmation, type AiProposal, type ProposalApplyResult,
} from "../../api/confirmation";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { list_works } from "../../api/works";
import { useI18n } from "../../services/i18n";
import { bump, useRefresh } from "../../services/refresh";
import { navigate_to } from "../../services/page_events";
import { own_kind_payload, payload_of, proposal_summary, shown_error } from "../../services/proposal_review";
import { proposal_counts } from "./proposal_counts";

const SHOWN = 3;

/** The first proposals of the latest analysis, for one-click decisions. */
export function Decisions() {
  const { t, lang } = useI18n();
  const en = lang === "en-US";
  const [latest, set_latest] = useState<AiProposal[]>([]);
  const [others, set_others] = useState(0);
  const [works, set_works] = useState<Work[]>([]);
  const [busy, set_busy] = useState(false);
  const [message, set_message] = useState("");
  const [done, set_done] = useState<{ text: string; result: ProposalApplyResult } | null>(null);
  const [deleting, set_deleting] = useState<AiProposal | null>(null);
  const revisions = [useRefresh("proposals"), useRefresh("analysis"), useRefresh("works"), useRefresh("calendar")];

  const load = useCallback(async () => {
    try {
      const [list, work_list] = await Promise.all([
        list_latest_proposals(), list_works(),
      ]);
      const pending = await list_pending_proposals();
      const shown = new Set(list.map((item) => item.id));
      const rest = pending.filter((item) => !shown.has(item.id)).length;
      set_latest(list);
      set_works(work_list);
      set_others(rest);
      proposal_counts.set({ fresh: list.length, others: rest });
    } catch (failure) {
      set_message(shown_error((failure as Error).message));
    }
  }, []);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void load(), [load, ...revisions]);

  const act = async (action: () => Promise<void>) => {
    set_busy(true);
    set_message("");
    try {
      await action();
    } catch (failure) {
      set_message(shown_error((failure as Error).message));
    } finally {
      set_busy(false);
      await load();
    }
  };

  const accept = (item: AiProposal) => {
    const summary = proposal_summary(item, works, en);
    if (summary.needs_attention) {
      set_message(summary.inferred
        ? t("today.checkConfirmSuggestedTime")
        : item.kind === "kol_insight"
          ? t("today.reviewExpertObservationInterpretation")
          : t("today.checkTimeProjectBefore"));
      navigate_to({ view: "matters", section: "review", id: item.id });
      return;
    }
    void act(async () => {
      const title = item.title.trim();
      const saved = await save_classification(item, title, own_kind_payload(item, payload_of(item), title));
      const result = await confirm_proposal({ id: saved.id, expectedUpdatedAt: saved.updated_at, editedPayload: payload_of(saved) });
      set_done({ text: `${summary.action} · ${summary.scope}`, result });
      bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "brief");
    });
  };

  const rest = others + Math.max(0, latest.length - SHOWN);
  return (
    <section className="today__decisions" data-testid="today-decisions">
      <h3>{t("dashboard.needsDecision")}</h3>
      <p className="muted">{t("dashboard.proposalHint")}</p>
      {message && <p className="form-error" role="alert">{message}</p>}
      {done && (
        <p data-testid="decision-saved">
          {t("today.saved")} {done.text}
          <Button variant="ghost" onClick={() => navigate_to(done.result.kind, done.result.target_id)}>{t("today.viewItem")}</Button>
          <Button variant="ghost" disabled={busy} onClick={() => void act(async () => {
            await undo_confirmation(done.result.receipt_id);
            set_done(null);
            set_message(t("today.undoneSuggestionReturnedReview"));
            bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "brief");
          })}>{t("today.undo")}</Button>
        </p>
      )}
      {latest.length === 0 && <p className="muted">{t("today.noNewDecisionsNow")}</p>}
      <ul>
        {latest.slice(0, SHOWN).map((item) => {
          const summary = proposal_summary(item, works, en);
          const main = summary.needs_attention ? t("today.reviewConfirm")
            : item.operation === "update" ? t("today.confirmUpdate") : t("inbox.confirmSave");
          return (
            <li key={item.id} data-testid="decision-card">
              <strong>{item.title}</strong> <span className="muted">{summary.action} · {summary.scope}</span>
              <Button disabled={busy} onClick={() => accept(item)}>{main}</Button>
              <Button variant="ghost" disabled={busy} onClick={() => navigate_to({ view: "matters", section: "review", id: item.id })}>{t("today.adjust")}</Button>
              <Button variant="ghost" disabled={busy} onClick={() => void act(async () => {
                await defer_proposal(item);
                set_message(t("dashboard.decisionDeferred"));
                bump("proposals");
              })}>{t("today.later")}</Button>
              <Button variant="ghost" disabled={busy} onClick={() => set_deleting(item)}>{t("today.deleteRecord")}</Button>
            </li>
          );
        })}
      </ul>
      {rest > 0 && (
        <Button kind="quiet" onClick={() => navigate_to({ view: "matters", section: "review" })}>
          {t("today.viewRemainingDeferredSuggestions", { rest })}
        </Button>
      )}
      <Dialog open={deleting !== null} onClose={() => set_deleting(null)} title={t("today.deleteReviewRecord")}
        footer={<>
          <Button variant="ghost" onClick={() => set_deleting(null)}>{t("common.cancel")}</Button>
          <Button variant="danger" disabled={busy} onClick={() => deleting && void act(async () => {
            await delete_proposal(deleting);
            set_deleting(null);
            set_message(t("today.reviewRecordRemovedExisting"));
            bump("proposals", "analysis");
          })}>{t("today.confirmDeleteRecord")}</Button>
        </>}>
        <p>{deleting?.title}</p>
      </Dialog>
    </section>
  );
}

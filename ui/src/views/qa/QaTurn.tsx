import type { Turn } from "../../api/qa";
import { Button } from "../../components/Button";
import { EvidenceList } from "../../components/EvidenceList";
import { useI18n } from "../../services/i18n";
import { date_text, short_time_text } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import { ReadableDocumentView } from "./ReadableDocumentView";
import { answer_of, document_of, OPEN_STATUSES, pack_of, RETRY_STATUSES, stored_text, type Answer, type Pack } from "./qa_rules";

export interface TurnActions { copied: number | null; retryDisabled: boolean; onCopy: (turn: Turn) => void; onRetry: (turn: Turn) => void }

/** One question and its answer: a document, claims with their evidence, the error or where the turn stands. */
export function QaTurn({ turn, scope, actions }: { turn: Turn; scope: string; actions: TurnActions }) {
  const { t } = useI18n();
  const pack = pack_of(turn);
  const document = document_of(turn);
  const answer = answer_of(turn);
  const retry = RETRY_STATUSES.has(turn.status);
  return (
    <article className="qa-turn" data-testid="qa-turn" data-status={turn.status}>
      <div className="qa-turn__ask">
        <p className="qa-turn__question">{turn.question}</p>
        <p className="hint">{scope} · {short_time_text(turn.created_at)}</p>
      </div>
      <div className="qa-turn__answer">
        <h4 className="qa-turn__who">{t("qa.workbenchAssistant")}</h4>
        {document ? <ReadableDocumentView document={document} pack={pack} question={turn.question} /> : <TurnBody turn={turn} answer={answer} pack={pack} />}
      </div>
      {(answer || document || retry) && (
        <div className="qa-turn__actions">
          {(answer || document) && (
            <Button kind="quiet" size="s" icon="copy" onClick={() => actions.onCopy(turn)}>{actions.copied === turn.id ? t("qa.copied") : t("qa.copyAnswer")}</Button>
          )}
          {retry && (
            <Button kind="quiet" size="s" icon="refresh" testId="qa-retry" disabled={actions.retryDisabled} onClick={() => actions.onRetry(turn)}>{t("qa.retry")}</Button>
          )}
        </div>
      )}
      {pack && <RetrievalScope pack={pack} />}
    </article>
  );
}

function TurnBody({ turn, answer, pack }: { turn: Turn; answer: Answer | null; pack: Pack | null }) {
  const { t, lang, backend } = useI18n();
  if (answer) {
    return (
      <>
        {answer.claims.map((claim, i) => (
          <div key={i} className="qa-claim" data-testid="qa-claim">
            <p>
              {claim.basis === "inference" && <span className="badge">{t("qa.inference")}</span>} {stored_text(markdown_to_text(claim.text), lang)}
            </p>
            <EvidenceList citations={claim.citations} pack={pack} />
          </div>
        ))}
        {answer.gaps.length > 0 && (
          <details className="fold">
            <summary>{t("qa.stillToClarify")} · {answer.gaps.length}</summary>
            <ul>{answer.gaps.map((gap, i) => <li key={i}>{stored_text(markdown_to_text(gap), lang)}</li>)}</ul>
          </details>
        )}
      </>
    );
  }
  if (turn.error) return <p className="status-line" data-testid="qa-turn-error">{backend(turn.error)}</p>;
  if (OPEN_STATUSES.has(turn.status)) return <p className="hint">{t("qa.turnRunning")}</p>;
  return <p className="hint">{t("qa.turnInterrupted")}</p>;
}

function RetrievalScope({ pack }: { pack: Pack }) {
  const { t } = useI18n();
  return (
    <details className="fold qa-coverage">
      <summary>{t("qa.retrievalScope")} · {t("qa.sourceCount", { count: pack.sources.length })}</summary>
      <div className="fold__body hint">
        <p>{t("qa.snapshot")}{t("common.colon")}{date_text(pack.as_of)} {short_time_text(pack.as_of)}</p>
        <p>{t("qa.omittedCandidates")}{t("common.colon")}{pack.omitted}</p>
        {pack.notes.map((note, i) => <p key={i}>{note}</p>)}
        <p>{t("qa.evidenceHint")}</p>
      </div>
    </details>
  );
}

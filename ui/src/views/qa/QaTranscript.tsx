import type { RefObject } from "react";
import type { Turn } from "../../api/qa";
import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { QaTurn, type TurnActions } from "./QaTurn";

const SUGGESTIONS = ["qa.suggestAttention", "qa.suggestMeeting", "qa.suggestBlocking"] as const;

/** The turns of the open conversation; before the first, a welcome with questions to begin with. */
export function QaTranscript({ box, onScroll, shown, turns, scopeOf, actions, onSuggest }: {
  box: RefObject<HTMLDivElement | null>; onScroll: () => void; shown: boolean; turns: Turn[]; scopeOf: (turn: Turn) => string;
  actions: TurnActions; onSuggest: (question: string) => void;
}) {
  const { t } = useI18n();
  return (
    <div className="qa__transcript" ref={box} data-testid="qa-transcript" onScroll={onScroll}>
      {!shown && <p className="hint">{t("qa.loadingConversation")}</p>}
      {shown && turns.length === 0 && (
        <div className="qa__welcome">
          <h3>{t("qa.welcomeTitle")}</h3>
          <p>{t("qa.welcomeText")}</p>
          <p className="hint">{t("qa.welcomeHint")}</p>
          <div className="chips">
            {SUGGESTIONS.map((key) => (
              <Button key={key} kind="secondary" size="s" onClick={() => onSuggest(t(key))}>{t(key)}</Button>
            ))}
          </div>
        </div>
      )}
      {turns.map((turn) => <QaTurn key={turn.id} turn={turn} scope={scopeOf(turn)} actions={actions} />)}
    </div>
  );
}

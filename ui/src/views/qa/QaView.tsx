import { useMemo, useState } from "react";
import { ASK_JOB, type Turn } from "../../api/qa";
import { useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { useStore } from "../../services/store";
import type { ViewProps } from "../types";
import { QaComposer, QaNotice } from "./QaComposer";
import { QaHeader } from "./QaHeader";
import { DeleteConversationDialog, QaHistory, QaToolbar } from "./QaHistory";
import { QaTranscript } from "./QaTranscript";
import { expert_projects, scope_label } from "./qa_labels";
import { OPEN_STATUSES } from "./qa_rules";
import { useAnswerCopy } from "./use_answer_copy";
import { useConversation } from "./use_conversation";
import { useQaRoutes } from "./use_qa_routes";
import { useQaSend } from "./use_qa_send";
import { useQaSessions, useSessionPoll } from "./use_qa_sessions";
import { useQaStart } from "./use_qa_start";
import { useRemoval } from "./use_removal";
import { useScopePicker } from "./use_scope_picker";

export function QaView({ destination }: ViewProps) {
  const { t } = useI18n();
  const list = useStore(jobs);
  const {
    current, set_current, expert, scope, set_scope, question, set_question, turns, set_turns, notice, set_notice, loading,
    newest, box, scroll, start_new, open_session,
  } = useConversation();
  const history = useQaSessions({ newest, set_turns });
  const models = useQaRoutes(set_notice);
  const { works, experts, ready } = useQaStart(destination, { open_session, start_new, set_scope, set_notice }, history.set_sessions, models.load_models);
  const [history_open, set_history_open] = useState(true);
  useSessionPoll(ready, loading, current, history.refresh);

  const fixed = useMemo(() => expert_projects(expert, experts), [expert, experts]);
  const open_turn = turns.some((turn) => OPEN_STATUSES.has(turn.status));
  const qa_job_running = list.some((job) => job.command === ASK_JOB && job.status === "running");
  const blocked = !ready || loading || !models.model_ok || open_turn || models.saving_model;
  const sender = useQaSend({ current, expert, scope, question, set_current, set_scope, set_question, set_notice }, history.refresh, fixed, blocked);
  const copying = useAnswerCopy(set_notice);
  const picker = useScopePicker({ scope, box, set_scope, set_question, set_notice }, works, copying.forget, () => void sender.send());
  const removal = useRemoval({ current, expert, start_new, set_notice }, history.refresh);
  const busy = sender.sending || models.saving_model || open_turn || qa_job_running;
  const actions = {
    copied: copying.copied, retryDisabled: sender.sending || !models.model_ok,
    onCopy: (turn: Turn) => void copying.copy(turn), onRetry: (turn: Turn) => void sender.retry(turn),
  };
  const suggest = (text: string) => {
    set_question(text);
    box.current?.focus();
  };

  return (
    <div className="view view--qa qa-shell" data-testid="view-qa">
      <QaHeader routes={models.routes} usable={models.usable} saving_model={models.saving_model} choose_model={models.choose_model} busy={busy} />
      <div className={history_open ? "qa__body" : "qa__body qa__body--no-list"}>
        {history_open && <QaHistory sessions={history.sessions} current={current} onNew={() => start_new()}
          onOpen={(session) => void open_session(session)} onClose={() => set_history_open(false)} />}
        <section className="qa__main">
          <QaToolbar historyOpen={history_open} onToggle={() => set_history_open((open) => !open)} open={current !== null}
            deleteDisabled={sender.sending || open_turn} onNew={() => start_new()} onDelete={removal.ask} />
          <QaTranscript box={scroll.transcript} onScroll={scroll.remember} shown={ready && !loading} turns={turns}
            scopeOf={(turn) => scope_label(turn, works, t)} actions={actions} onSuggest={suggest} />
          <QaNotice notice={notice} noModel={ready && !models.model_ok} onDismiss={() => set_notice("")} />
          <QaComposer question={question} box={box} focus={{ expert, scope, set_scope }} picker={picker} works={works} fixed={fixed} thinking={sender.sending || open_turn} onSend={() => void sender.send()}
            sendDisabled={blocked || sender.sending || question.trim() === "" || (expert.on && expert.id === null)} />
        </section>
      </div>
      <DeleteConversationDialog open={removal.asking} onCancel={removal.cancel} onConfirm={() => void removal.remove()} />
    </div>
  );
}

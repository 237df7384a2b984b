import { useState } from "react";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { TextArea } from "../../components/TextArea";
import { create_resume_point } from "../../api/works";
import { translate, useI18n } from "../../services/i18n";
import { bump } from "../../services/refresh";
import { show_toast } from "../../services/toast";
import { message, type Detail, type Row } from "./detail";
import { local_minutes } from "./time";

interface ProgressCardProps {
  detail: Detail;
  /** The progress record to bring forward and highlight. */
  focusId?: number;
  onChanged: () => void;
  onDelete: (record: Row) => void;
}

/** Where the project stands: the latest progress record, the form for a new one and, with several, the history. */
export function ProgressCard({ detail, focusId, onChanged, onDelete }: ProgressCardProps) {
  const { t } = useI18n();
  const [state, set_state] = useState("");
  const [next, set_next] = useState("");
  const [remember, set_remember] = useState("");
  const [status, set_status] = useState("");
  const latest = detail.latest_resume;
  const history = detail.resume_history;
  const waiting = detail.waiting.filter((w) => w.status === "open").slice(0, 3).map((w) => w.title).join(" · ");
  const focus_in_history = focusId !== undefined && latest?.id !== focusId && history.some((r) => r.id === focusId);
  const save = async () => {
    if (!state.trim() && !next.trim()) {
      set_status(t("common.required"));
      return;
    }
    try {
      await create_resume_point({ workId: detail.work.id, currentState: state.trim(), nextStep: next.trim(), remember: remember.trim() });
      set_state("");
      set_next("");
      set_remember("");
      set_status("");
      show_toast(() => translate("settings.saved"), "success");
      bump("works", "brief");
      onChanged();
    } catch (failure) {
      set_status(message(failure));
    }
  };
  return (
    <Card
      level={4}
      testId="work-progress"
      title={t("work.whereWeAreWhat")}
      actions={latest && <Button kind="quiet" onClick={() => onDelete(latest)}>{t("work.deleteProgressRecord")}</Button>}
    >
      {waiting && <p>{t("work.waitingOn")}: {waiting}</p>}
      {latest ? (
        <dl data-resume-id={latest.id} className={`work-resume${latest.id === focusId ? " is-focused" : ""}`}>
          <dt>{t("work.resumeCurrent")}</dt><dd>{latest.current_state || "—"}</dd>
          <dt>{t("work.resumeNext")}</dt><dd>{latest.next_step || "—"}</dd>
          <dt>{t("work.resumeRemember")}</dt><dd>{latest.remember || "—"}</dd>
        </dl>
      ) : (
        <p className="muted">{t("work.resumeEmpty")}</p>
      )}
      {status && <p className="field-error" role="alert">{status}</p>}
      <details className="fold">
        <summary>{t("work.progressDetails")}</summary>
        <div className="work-progress__form">
          <Field label={t("work.resumeCurrent")}><TextArea rows={2} value={state} placeholder={t("work.resumeState")} onChange={set_state} /></Field>
          <Field label={t("work.resumeNext")}><TextArea rows={2} value={next} placeholder={t("work.resumeNextPlaceholder")} onChange={set_next} /></Field>
          <Field label={t("work.resumeRemember")}><TextArea rows={2} value={remember} placeholder={t("work.resumeRememberPlaceholder")} onChange={set_remember} /></Field>
          <div><Button onClick={() => void save()}>{t("work.saveResume")}</Button></div>
        </div>
      </details>
      {history.length > 1 && (
        <details className="fold" data-testid="work-resume-history" open={focus_in_history ? true : undefined}>
          <summary>{t("work.resumeHistory", { count: history.length })}</summary>
          <ul className="list-rows">
            {history.map((record) => (
              <li key={record.id} data-resume-id={record.id}>
                <ListRow
                  testId="work-resume-entry"
                  highlighted={record.id === focusId}
                  className={record.id === focusId ? "is-focused" : undefined}
                  title={[record.current_state, record.next_step].filter(Boolean).join(" → ") || "—"}
                  meta={local_minutes(record.created_at)}
                  actions={<Button kind="quiet" size="s" onClick={() => onDelete(record)}>{t("common.delete")}</Button>}
                />
              </li>
            ))}
          </ul>
        </details>
      )}
    </Card>
  );
}

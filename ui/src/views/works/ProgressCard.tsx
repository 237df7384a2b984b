import { useState } from "react";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { TextArea } from "../../components/TextArea";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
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
  const { t, p } = useI18n();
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
      await run_command("create_resume_point", { workId: detail.work.id, currentState: state.trim(), nextStep: next.trim(), remember: remember.trim() });
      set_state("");
      set_next("");
      set_remember("");
      set_status("");
      show_toast(t("settings.saved"), "success");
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
      title={p("目前进展 · 下一步", "Where we are · What comes next")}
      actions={latest && <Button kind="quiet" onClick={() => onDelete(latest)}>{p("删除这条进展", "Delete progress record")}</Button>}
    >
      {waiting && <p>{p("当前等待", "Waiting on")}: {waiting}</p>}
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

import { useEffect, useRef, useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { Checkbox } from "../../components/Checkbox";
import { EvidenceList } from "../../components/EvidenceList";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { StatusLine } from "../../components/StatusLine";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import * as kol from "../../api/kol";
import { useI18n } from "../../services/i18n";
import { field_value, parse_field } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import {
  ACTION_KINDS, CATEGORIES, enabled_count, read_pack, read_payload, with_time, without_insight, type Action, type KolOutput,
  type Row,
} from "./kol_rules";

interface Props {
  draft: Row;
  works: Row[];
  onDone: (decision: "confirm" | "save" | "reject") => void;
}

// One draft: every field editable while it is pending; nothing is written until a decision.
export function DraftEditor({ draft, works, onDone }: Props) {
  const { t } = useI18n();
  const [payload, set_payload] = useState<KolOutput>(() => read_payload(draft.payload_json));
  const [error, set_error] = useState("");
  const [busy, set_busy] = useState(false);
  const [asking, set_asking] = useState(false);
  const question = useRef<HTMLDivElement>(null);
  const commit = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const going_back = useRef(false);
  const pack = read_pack(draft.evidence_json);
  const pending = draft.status === "pending";
  const title = draft.purpose === "prepare" ? t("kol.prepareNextConversation")
    : draft.purpose === "synthesize" ? t("kol.acrossExpertInsights") : t("kol.reviewInteraction");
  const pill = pending ? t("kol.draftDecision") : draft.status === "confirmed" ? t("kol.confirmed") : t("kol.rejected");

  const set_action = (index: number, change: Partial<Action> | ((a: Action) => Action)) =>
    set_payload((current) => ({
      ...current,
      actions: current.actions.map((a, i) => (i !== index ? a : typeof change === "function" ? change(a) : { ...a, ...change })),
    }));

  const decide = async (decision: "confirm" | "save" | "reject") => {
    set_busy(true);
    set_error("");
    try {
      await kol.review_kol_draft(draft.id, draft.revision, decision, payload);
      set_asking(false);
      onDone(decision);
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  // The second question opens where the first click was; going back returns to that button.
  useEffect(() => {
    if (asking) {
      // Centred: the corner toast must not cover it.
      question.current?.scrollIntoView?.({ block: "center" });
      commit.current?.focus({ preventScroll: true });
    } else if (going_back.current) {
      going_back.current = false;
      confirm.current?.focus();
    }
  }, [asking]);
  const back = () => {
    going_back.current = true;
    set_asking(false);
  };

  const set_insight = (index: number, change: Partial<KolOutput["insights"][number]>) =>
    set_payload((current) => ({ ...current, insights: current.insights.map((x, i) => (i === index ? { ...x, ...change } : x)) }));

  return (
    <Card className="kol-draft" testId="kol-draft-editor" title={title} actions={<span className="badge">{pill}</span>}
      subtitle={t("kol.originalNotesStay")}>
      <Field label={t("kol.summary")}>
        <TextArea testId="kol-draft-summary" rows={4} value={payload.summary} readOnly={!pending}
          onChange={(summary) => set_payload({ ...payload, summary })} />
      </Field>
      <EvidenceList citations={payload.citations} pack={pack} />
      {pack && (
        <p className="hint">
          {t("kol.interactionsScope")}{t("common.colon")}{pack.counts.kol_note ?? 0} · {t("kol.experts")}{t("common.colon")}{pack.counts.expert ?? 0} ·{" "}
          {t("kol.leftOut")}{t("common.colon")}{pack.omitted}{t("common.fullStop")}{t("kol.repeatedRecordsOne")}
        </p>
      )}
      {payload.insights.map((insight, index) => (
        <fieldset key={index} className="kol-draft__part" disabled={!pending}>
          <legend className="kol-draft__legend">{t("kol.insight")} {index + 1}</legend>
          <div className="actions actions--start">
            <Button kind="quiet" size="s" onClick={() => set_payload(without_insight(payload, index))}>{t("kol.drop")}</Button>
          </div>
          <Field label={t("kol.whatStandsOut")}>
            <TextInput value={insight.title} onChange={(value) => set_insight(index, { title: value })} />
          </Field>
          <div className="check-row" role="group" aria-label={t("kol.insightCategories")}>
            {CATEGORIES.map(([key, label]) => (
              <Checkbox key={key} label={t(label)} checked={insight.categories.includes(key)} disabled={!pending}
                onChange={(on) => set_insight(index, { categories: on ? [...insight.categories, key] : insight.categories.filter((c) => c !== key) })} />
            ))}
          </div>
          <Field label={t("kol.observationField")}>
            <TextArea value={insight.observation} onChange={(value) => set_insight(index, { observation: value })} />
          </Field>
          <dl className="facts">
            <dt>{t("kol.whatMayMean")}</dt><dd className="pre-wrap">{markdown_to_text(insight.implication) || "—"}</dd>
            <dt>{t("kol.uncertainty")}</dt><dd className="pre-wrap">{markdown_to_text(insight.uncertainty) || "—"}</dd>
            <dt>{t("kol.nextQuestion")}</dt><dd className="pre-wrap">{markdown_to_text(insight.next_question) || "—"}</dd>
          </dl>
          <EvidenceList citations={insight.citations} pack={pack} />
        </fieldset>
      ))}
      {payload.actions.length > 0 && (
        <section className="kol-draft__actions">
          <h4 className="section-title">{t("kol.followUpsWorkbench")}</h4>
          <p className="hint">{t("kol.onlyCheckedActions")}</p>
          {payload.actions.map((action, index) => (
            <fieldset key={index} className={`kol-draft__part${action.enabled ? "" : " is-dimmed"}`} disabled={!pending}>
              <Checkbox testId={`kol-action-enabled-${index}`} checked={action.enabled} disabled={!pending}
                onChange={(enabled) => set_action(index, { enabled })} label={t("kol.addFollowUp")} />
              <Field label={t("kol.whatDo")}>
                <TextInput testId={`kol-action-title-${index}`} value={action.title} onChange={(value) => set_action(index, { title: value })} />
              </Field>
              <div className="form-columns">
                <Field label={t("kol.goes")}>
                  <Select value={action.kind} onChange={(kind) => set_action(index, { kind })}
                    options={ACTION_KINDS.map(([key, label]) => ({ value: key, label: t(label) }))} />
                </Field>
                <Field label={t("kol.project")}>
                  <Select value={action.work_id === null ? "" : String(action.work_id)}
                    onChange={(value) => set_action(index, { work_id: value ? Number(value) : null })}
                    options={[{ value: "", label: t("kol.independent") }, ...works.map((w) => ({ value: String(w.id), label: String(w.title ?? "") }))]} />
                </Field>
                <Field label={t("kol.timeOptionalTasks")}>
                  <TextInput type="datetime-local" value={field_value(action.at)}
                    onChange={(value) => set_action(index, (a) => with_time(a, parse_field(value), t("kol.timeSelectedUser")))} />
                </Field>
                {action.kind === "waiting" && (
                  <Field label={t("kol.waiting")}>
                    <TextInput value={action.waiting_for} onChange={(value) => set_action(index, { waiting_for: value })} />
                  </Field>
                )}
              </div>
              <Field label={t("kol.notes")}>
                <TextArea value={action.notes} onChange={(value) => set_action(index, { notes: value })} />
              </Field>
              {action.at !== null && (
                <p className="hint">
                  {action.time_basis === "inferred" ? t("kol.aiProposedTime") : t("kol.specifiedTime")}
                  {action.time_reason ? ` · ${action.time_reason}` : ""}
                </p>
              )}
              <EvidenceList citations={action.citations} pack={pack} />
            </fieldset>
          ))}
        </section>
      )}
      {error && <StatusLine message={error} onDismiss={() => set_error("")} />}
      {pending && (
        <div className="kol-draft__decide">
          {asking ? (
            <div className="confirm-line" ref={question}>
              <p>
                {t("kol.keepInsightsCreate", { insights: payload.insights.length, followups: enabled_count(payload) })}
              </p>
              <div className="actions">
                <Button kind="secondary" disabled={busy} onClick={back}>{t("kol.back")}</Button>
                <Button testId="kol-commit" ref={commit} loading={busy} onClick={() => decide("confirm")}>{t("kol.confirmSave")}</Button>
              </div>
            </div>
          ) : (
            <div className="actions">
              <Button kind="danger" disabled={busy} onClick={() => decide("reject")}>{t("kol.rejectDraft")}</Button>
              <Button kind="secondary" disabled={busy} onClick={() => decide("save")}>{t("kol.saveEditsLater")}</Button>
              <Button testId="kol-confirm" ref={confirm} disabled={busy} onClick={() => set_asking(true)}>{t("kol.confirmSelectedResults")}</Button>
            </div>
          )}
        </div>
      )}
    </Card>
  );
}

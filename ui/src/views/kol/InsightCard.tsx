import { useState } from "react";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { EvidenceList } from "../../components/EvidenceList";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { TextArea } from "../../components/TextArea";
import { error_text } from "../../services/call";
import * as kol from "../../api/kol";
import type { MessageKey } from "../../i18n/zh-CN";
import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { categories_of, read_pack, read_payload, str, type Row } from "./kol_rules";

const REVIEW_STATES: [string, MessageKey][] = [
  ["hypothesis", "kol.reviewHypothesis"], ["reviewed", "kol.reviewReviewed"],
  ["revised", "kol.reviewRevised"], ["dismissed", "kol.reviewDismissed"],
];

// One insight: what was observed, what it may mean, its evidence, and the user's own assessment.
export function InsightCard({ insight, focused, drafts, label, onStatus, onError }: {
  insight: Row; focused: boolean; drafts: Row[]; label: (key: string) => string; onStatus: (s: string) => void; onError: (s: string) => void;
}) {
  const { t } = useI18n();
  const [state, set_state] = useState(str(insight.status) || "hypothesis");
  const [note, set_note] = useState(str(insight.review_note));
  const parent = drafts.find((d) => d.id === insight.draft_id);
  const citations = read_payload(JSON.stringify({ citations: JSON.parse(str(insight.citations_json) || "[]") })).citations;
  const save = () => kol.review_kol_insight(insight.id, state, note)
    .then(() => onStatus(t("kol.insightReviewSaved")), (f) => onError(error_text(f)));
  const uncertainty = [markdown_to_text(str(insight.uncertainty)), markdown_to_text(str(insight.next_question))].filter(Boolean).join("\n");
  return (
    <Card
      testId={`kol-insight-${insight.id}`}
      className={focused ? "is-focused" : undefined}
      highlighted={focused}
      title={markdown_to_text(str(insight.title))}
      subtitle={str(insight.name) || t("kol.acrossExperts")}
    >
      <div className="chips">{categories_of(insight).map((c) => <span key={c} className="badge">{label(c)}</span>)}</div>
      <dl className="facts">
        <dt>{t("kol.observation")}</dt>
        <dd className="pre-wrap">{markdown_to_text(str(insight.observation))}</dd>
        <dt>{t("kol.possibleMeaning")}</dt>
        <dd className="pre-wrap">{markdown_to_text(str(insight.implication)) || "—"}</dd>
        <dt>{t("kol.uncertaintyNextQuestion")}</dt>
        <dd className="pre-wrap">{uncertainty || "—"}</dd>
      </dl>
      <EvidenceList citations={citations} pack={parent ? read_pack(parent.evidence_json) : null} />
      <details className="fold">
        <summary>{t("kol.updateAssessment")}</summary>
        <div className="fold__body">
          <Field label={t("kol.currentAssessment")}>
            <Select value={state} onChange={set_state}
              options={REVIEW_STATES.map(([value, label]) => ({ value, label: t(label) }))} />
          </Field>
          <Field label={t("kol.revisedUnderstandingNew")}>
            <TextArea value={note} onChange={set_note} />
          </Field>
          <div className="actions"><Button kind="secondary" onClick={save}>{t("kol.saveAssessment")}</Button></div>
        </div>
      </details>
    </Card>
  );
}

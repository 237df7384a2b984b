import { useState } from "react";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { EvidenceList } from "../../components/EvidenceList";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { TextArea } from "../../components/TextArea";
import { error_text } from "../../services/call";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { categories_of, read_pack, read_payload, str, type Row } from "./kol_rules";

const REVIEW_STATES: [string, string, string][] = [
  ["hypothesis", "待验证假设", "Hypothesis to verify"], ["reviewed", "我已核对", "Reviewed by me"],
  ["revised", "需要修正理解", "Revised interpretation"], ["dismissed", "暂不支持", "Not supported"],
];

// One insight: what was observed, what it may mean, its evidence, and the user's own assessment.
export function InsightCard({ insight, focused, drafts, label, onStatus, onError }: {
  insight: Row; focused: boolean; drafts: Row[]; label: (key: string) => string; onStatus: (s: string) => void; onError: (s: string) => void;
}) {
  const { p, lang } = useI18n();
  const [state, set_state] = useState(str(insight.status) || "hypothesis");
  const [note, set_note] = useState(str(insight.review_note));
  const parent = drafts.find((d) => d.id === insight.draft_id);
  const citations = read_payload(JSON.stringify({ citations: JSON.parse(str(insight.citations_json) || "[]") })).citations;
  const save = () => run_command("review_kol_insight", { id: insight.id, status: state, note })
    .then(() => onStatus(p("洞察审阅已保存。", "Insight review saved.")), (f) => onError(error_text(f)));
  const uncertainty = [markdown_to_text(str(insight.uncertainty)), markdown_to_text(str(insight.next_question))].filter(Boolean).join("\n");
  return (
    <Card
      testId={`kol-insight-${insight.id}`}
      className={focused ? "is-focused" : undefined}
      highlighted={focused}
      title={markdown_to_text(str(insight.title))}
      subtitle={str(insight.name) || p("跨专家共性", "Across experts")}
    >
      <div className="chips">{categories_of(insight).map((c) => <span key={c} className="badge">{label(c)}</span>)}</div>
      <dl className="facts">
        <dt>{p("观察 / 表达", "Observation")}</dt>
        <dd className="pre-wrap">{markdown_to_text(str(insight.observation))}</dd>
        <dt>{p("可能的意义", "Possible meaning")}</dt>
        <dd className="pre-wrap">{markdown_to_text(str(insight.implication)) || "—"}</dd>
        <dt>{p("不确定性与下一次追问", "Uncertainty and next question")}</dt>
        <dd className="pre-wrap">{uncertainty || "—"}</dd>
      </dl>
      <EvidenceList citations={citations} pack={parent ? read_pack(parent.evidence_json) : null} />
      <details className="fold">
        <summary>{p("更新您的判断", "Update your assessment")}</summary>
        <div className="fold__body">
          <Field label={p("当前判断", "Current assessment")}>
            <Select value={state} onChange={set_state}
              options={REVIEW_STATES.map(([value, zh, en]) => ({ value, label: lang === "en-US" ? en : zh }))} />
          </Field>
          <Field label={p("修正理解 / 新依据", "Revised understanding / new evidence")}>
            <TextArea value={note} onChange={set_note} />
          </Field>
          <div className="actions"><Button kind="secondary" onClick={save}>{p("保存判断", "Save assessment")}</Button></div>
        </div>
      </details>
    </Card>
  );
}

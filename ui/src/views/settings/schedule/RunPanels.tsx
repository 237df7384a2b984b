import { useEffect, useState } from "react";
import { get_analysis_output, type AnalysisOutput } from "../../../api/analysis";
import { useI18n } from "../../../services/i18n";
import { markdown_to_text } from "../../../services/markdown_text";
import { answer_sections, coverage_of, warnings_of, type FileStatus } from "./analysis_views";

const FILE_LABELS: Record<FileStatus, [string, string]> = {
  read: ["已读取", "Read"],
  excerpt: ["节选", "Excerpt"],
  unread: ["本轮未读取", "Not read this time"],
  indexed: ["沿用索引，未重读正文", "Index only"],
  unavailable: ["尚不可读取", "Unavailable"],
};

/** The documents a run read, from its stored source counts. */
export function CoveragePanel({ sourceCounts }: { sourceCounts: string | null }) {
  const { p } = useI18n();
  const c = coverage_of(sourceCounts);
  if (!c) return null;
  return (
    <details className="analysis-coverage" data-testid="analysis-coverage">
      <summary>
        {p("本轮资料范围", "Materials used")} · {p(`已读 ${c.read} 份 · 其中节选 ${c.excerpted} 份`, `${c.read} read · ${c.excerpted} excerpted`)}
        {c.partial && ` · ${p("含未完整读取的资料", "Partial coverage")}`}
      </summary>
      <p>
        {p(`本轮未读取 ${c.unread} 份 · 尚不可读取 ${c.unavailable} 份 · 另有 ${c.omitted} 份未纳入目录摘要`,
          `Not read this time: ${c.unread} · Unavailable: ${c.unavailable} · Additional indexed files: ${c.omitted}`)}
      </p>
      <p className="muted">
        {p("未变化的资料可沿用索引。结论以实际纳入的证据为限，未读内容不会视为已经核实。",
          "Unchanged material may use its index. Findings are limited to the evidence actually included.")}
      </p>
      <ul>
        {c.files.map((file, index) => (
          <li key={`${file.path}-${index}`}>{file.path} · {p(...FILE_LABELS[file.status])}</li>
        ))}
      </ul>
    </details>
  );
}

/** The answer a run saved, in sections, with what still needs checking. */
export function SavedAnswerPanel({ runId, refreshKey }: { runId: number | null; refreshKey: unknown }) {
  const { p } = useI18n();
  const [output, set_output] = useState<AnalysisOutput | null>(null);
  const [failed, set_failed] = useState(false);

  useEffect(() => {
    let current = true;
    set_output(null);
    set_failed(false);
    if (runId === null) return;
    get_analysis_output(runId).then(
      (value) => { if (current) set_output(value); },
      () => { if (current) set_failed(true); },
    );
    return () => { current = false; };
  }, [runId, refreshKey]);

  if (failed) {
    return <p className="form-error" role="alert">{p("暂时无法读取已保存的回答，请刷新重试。", "Unable to load the saved answer.")}</p>;
  }
  if (!output) return null;
  const warnings = warnings_of(output.warnings_json);
  const sections = answer_sections(output.raw_output);
  const reviewing = warnings.length > 0;
  return (
    <details className="retained-analysis-output" data-testid="retained-analysis-output" open={reviewing}>
      <summary>
        {reviewing ? p("回答已保留 · 有内容待核对", "Answer saved · review needed") : p("查看本次完整分析", "View full analysis")} #{output.run_id}
      </summary>
      {reviewing && (
        <>
          <p>{p("完整回答在下方。能够核对的建议已进入待确认队列；其余内容保留供查看，不会直接改动项目、事项或专家记录。",
            "The full answer is available below. Verified suggestions remain in the review queue. Other text will not change your records.")}</p>
          <ul data-testid="analysis-warnings">
            {warnings.map((warning, index) => <li key={index}>{markdown_to_text(warning)}</li>)}
          </ul>
        </>
      )}
      {sections.map((section, index) => (
        <section key={index} className="retained-analysis-output__section">
          {section.title && <h5>{markdown_to_text(section.title)}</h5>}
          <p className="pre-wrap">{markdown_to_text(section.text)}</p>
        </section>
      ))}
      <details>
        <summary>{p("查看原始回答", "Original response")}</summary>
        <pre>{output.raw_output}</pre>
      </details>
    </details>
  );
}

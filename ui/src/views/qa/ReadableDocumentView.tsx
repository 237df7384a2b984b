import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { EvidenceList } from "./EvidenceList";
import { statements_of, type Block, type Pack, type ReadableDocument, type Statement } from "./qa_rules";

const BASIS: Record<string, [string, string]> = {
  fact: ["事实", "Fact"], inference: ["推断", "Interpretation"], suggestion: ["建议", "Suggestion"], unknown: ["待确认", "Unknown"],
};

function StatementText({ statement }: { statement: Statement }) {
  const { p } = useI18n();
  const basis = BASIS[statement.basis] ? statement.basis : "unknown";
  const [zh, en] = BASIS[basis] ?? ["待确认", "Unknown"];
  return (
    <span className="qa-statement" data-basis={basis}>
      <span className="qa-basis">{p(zh, en)}</span> {markdown_to_text(statement.text)}
    </span>
  );
}

function BlockView({ block }: { block: Block }) {
  if (block.type === "paragraph") return <p><StatementText statement={block.content} /></p>;
  if (block.type === "bullets" || block.type === "numbered") {
    const items = block.items.map((item, i) => <li key={i}><StatementText statement={item} /></li>);
    return block.type === "bullets" ? <ul>{items}</ul> : <ol>{items}</ol>;
  }
  return (
    <table className="qa-table">
      <thead><tr>{block.columns.map((column, i) => <th key={i}>{markdown_to_text(column)}</th>)}</tr></thead>
      <tbody>
        {block.rows.map((row, r) => (
          <tr key={r}>{row.map((cell, c) => <td key={c}><StatementText statement={cell} /></td>)}</tr>
        ))}
      </tbody>
    </table>
  );
}

export function ReadableDocumentView({ document, pack, mode = "reading" }: { document: ReadableDocument; pack: Pack | null; mode?: "reading" | "compact" }) {
  return (
    <article className={`readable-document readable-document--${mode}`} data-testid="qa-document">
      <h4>{markdown_to_text(document.title)}</h4>
      {document.sections.map((section, s) => (
        <section key={s}>
          <h5>{markdown_to_text(section.title)}</h5>
          {section.blocks.map((block, b) => (
            <div key={b} className="readable-document__block">
              <BlockView block={block} />
              <EvidenceList citations={statements_of(block).flatMap((statement) => statement.citations)} pack={pack} />
            </div>
          ))}
        </section>
      ))}
    </article>
  );
}

import type { MessageKey } from "../../i18n/zh-CN";
import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { EvidenceList } from "../../components/EvidenceList";
import { document_heading, statements_of, stored_text, type Block, type Pack, type ReadableDocument, type Statement } from "./qa_rules";

const BASIS: Record<string, MessageKey> = {
  fact: "qa.basisFact", inference: "qa.basisInference", suggestion: "qa.basisSuggestion", unknown: "qa.basisUnknown",
};

function StatementText({ statement }: { statement: Statement }) {
  const { t, lang } = useI18n();
  const basis = BASIS[statement.basis] ? statement.basis : "unknown";
  return (
    <span className="qa-statement" data-basis={basis}>
      <span className="qa-basis">{t(BASIS[basis] ?? "qa.basisUnknown")}</span> {stored_text(markdown_to_text(statement.text), lang)}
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

export function ReadableDocumentView({ document, pack, question = "", mode = "reading" }: {
  document: ReadableDocument; pack: Pack | null; question?: string; mode?: "reading" | "compact";
}) {
  const { lang } = useI18n();
  const heading = document_heading(document, question);
  return (
    <article className={`readable-document readable-document--${mode}`} data-testid="qa-document">
      {heading && <h4 className="readable-document__title">{stored_text(markdown_to_text(heading), lang)}</h4>}
      {document.sections.map((section, s) => (
        <section key={s} className="readable-document__section">
          <h5 className="readable-document__section-title">{stored_text(markdown_to_text(section.title), lang)}</h5>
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

import { useEffect, useState } from "react";
import { Pager } from "../../components/Pager";
import * as ws from "../../api/workspace";
import { useI18n } from "../../services/i18n";
import { document_status_label } from "./paths";

// The first documents are always shown; the rest, however many, a page at a time in the fold.
export const SHOWN_DOCUMENTS = 8;
export const FOLD_PAGE = 50;

type Document = ws.WorkspaceDocument;

/** Reads a page of the directory's documents each time `revision` or the page changes. */
function usePage(workspaceId: number, offset: number, limit: number, revision: number, wanted: boolean, onError: (text: string) => void) {
  const [rows, set_rows] = useState<Document[] | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    ws.list_workspace_documents(workspaceId, offset, limit).then(
      (list) => live && set_rows(Array.isArray(list) ? list : []),
      (failure) => live && onError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workspaceId, offset, limit, revision, wanted]);
  return rows;
}

export function DocumentList({ workspaceId, total, revision, onError }: {
  workspaceId: number;
  /** All documents of the directory, once its status is loaded. */
  total: number | null;
  revision: number;
  onError: (text: string) => void;
}) {
  const { t, lang, backend } = useI18n();
  const [open, set_open] = useState(false);
  const [page, set_page] = useState(1);
  const loaded = usePage(workspaceId, 0, SHOWN_DOCUMENTS, revision, true, onError);
  const first = loaded ?? [];
  const more = Math.max(0, (total ?? first.length) - SHOWN_DOCUMENTS);
  const pages = Math.max(1, Math.ceil(more / FOLD_PAGE));
  const current = Math.min(page, pages);
  const rest = usePage(workspaceId, SHOWN_DOCUMENTS + (current - 1) * FOLD_PAGE, FOLD_PAGE, revision, open && more > 0, onError) ?? [];
  const start = (current - 1) * FOLD_PAGE + 1;

  // A file without text is no failure: why it has none reads as a note.
  const row = (doc: Document) => (
    <li key={doc.id} className="row" data-testid="workspace-document">
      <span>{doc.relative_path}</span>
      <span className="muted">{document_status_label(doc.extract_status, lang)}</span>
      {doc.error_message && <span className={doc.extract_status === "empty" ? "muted" : "field-error"}>{backend(doc.error_message)}</span>}
    </li>
  );

  if (loaded === null) return null;
  if (first.length === 0) return <p className="muted">{t("workspace.noSupportedDocuments")}</p>;
  return (
    <>
      <ul className="list">{first.map(row)}</ul>
      {more > 0 && (
        <details className="fold" open={open} onToggle={(e) => set_open(e.currentTarget.open)}>
          <summary>
            {open ? t("workspace.hideAdditionalDocuments", { count: more }) : t("workspace.showMoreDocuments", { count: more })}
          </summary>
          {open && <ul className="list" data-testid="workspace-more-documents">{rest.map(row)}</ul>}
          {open && (
            <Pager
              view={{ rows: rest, total: more, pages, page: current, start, end: Math.min(more, start + Math.max(rest.length, 1) - 1) }}
              onChange={set_page}
            />
          )}
        </details>
      )}
    </>
  );
}

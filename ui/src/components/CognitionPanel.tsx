import { useEffect, useRef, useState } from "react";
import { Button } from "./Button";
import { reveal_in_explorer } from "../api/desktop";
import { get_project_cognition, refresh_project_cognition, type CognitionEntry, type CognitionScope } from "../api/works";
import { useI18n } from "../services/i18n";
import { markdown_to_text } from "../services/markdown_text";
import { useRefresh } from "../services/refresh";

export type { CognitionEntry };

export interface CognitionPanelProps {
  scope: "global" | "workspace" | "work";
  scopeId?: number | null;
  testId?: string;
}

function as_entry(value: unknown): CognitionEntry | null {
  return value && typeof value === "object" && typeof (value as CognitionEntry).markdown === "string"
    ? (value as CognitionEntry)
    : null;
}

// The digest of one scope, loaded only while open; the Markdown shows as plain text.
export function CognitionPanel({ scope, scopeId = null, testId }: CognitionPanelProps) {
  const { t, lang } = useI18n();
  const works = useRefresh("works");
  const analysis = useRefresh("analysis");
  const [open, set_open] = useState(false);
  const [entry, set_entry] = useState<CognitionEntry | null>(null);
  const [error, set_error] = useState("");
  const [refreshing, set_refreshing] = useState(false);
  const load_count = useRef(0);
  const args: CognitionScope = scope === "global" ? { scope } : { scope, scopeId };

  useEffect(() => {
    set_entry(null);
    if (!open) return;
    const load = ++load_count.current;
    set_error("");
    get_project_cognition(args).then(
      (value) => load === load_count.current && set_entry(as_entry(value)),
      (failure) => load === load_count.current && set_error(String((failure as Error).message)),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, scope, scopeId, works, analysis]);

  const refresh = async () => {
    set_refreshing(true);
    set_error("");
    const load = ++load_count.current;
    try {
      const value = as_entry(await refresh_project_cognition(args));
      if (load === load_count.current) set_entry(value);
    } catch (failure) {
      if (load === load_count.current) set_error(`Error: ${(failure as Error).message}`);
    } finally {
      set_refreshing(false);
    }
  };

  const reveal = async () => {
    if (!entry?.path) return;
    try {
      await reveal_in_explorer(entry.path);
    } catch (failure) {
      set_error((failure as Error).message);
    }
  };

  const generated = entry ? new Date(entry.generated_at * 1000).toLocaleString(lang) : "";
  return (
    <details className="fold cognition" data-testid={testId} open={open} onToggle={(e) => set_open(e.currentTarget.open)}>
      <summary>
        {t("code.category.cognition")} <span className="muted">{t("work.readOnlySourceFiles")}</span>
      </summary>
      {open && (
        <div className="cognition__body">
          <p className="muted">
            {t("work.aiReadsLocalIntroduction")}
          </p>
          <div className="row">
            <Button variant="secondary" loading={refreshing} onClick={() => void refresh()}>
              {refreshing ? t("work.updatingBackground") : t("work.refreshIndexEntry")}
            </Button>
            {entry?.path && (
              <Button variant="ghost" onClick={() => void reveal()}>
                {t("work.locateMarkdown")}
              </Button>
            )}
          </div>
          {error && <p className="field-error" role="alert">{error}</p>}
          {entry && (
            <>
              <p className="cognition__coverage" data-testid="cognition-coverage">
                {`v${entry.version} · ${entry.ready_count} / ${entry.document_count} ${t("work.readableDocuments")} · ${generated}`}
              </p>
              {entry.unavailable_folders > 0 && (
                <p className="field-warning">
                  {t("work.someFoldersAreUnavailable")}
                </p>
              )}
              <pre className="cognition__text" data-testid="cognition-text">{markdown_to_text(entry.markdown)}</pre>
            </>
          )}
        </div>
      )}
    </details>
  );
}

import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { useRefresh } from "../../services/refresh";

export interface CognitionEntry {
  scope_key: string;
  version: number;
  markdown: string;
  path: string;
  document_count: number;
  ready_count: number;
  generated_at: number;
  unavailable_folders: number;
}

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
  const { p, lang } = useI18n();
  const works = useRefresh("works");
  const analysis = useRefresh("analysis");
  const [open, set_open] = useState(false);
  const [entry, set_entry] = useState<CognitionEntry | null>(null);
  const [error, set_error] = useState("");
  const [refreshing, set_refreshing] = useState(false);
  const load_count = useRef(0);
  const args = scope === "global" ? { scope } : { scope, scopeId };

  useEffect(() => {
    set_entry(null);
    if (!open) return;
    const load = ++load_count.current;
    set_error("");
    run_command("get_project_cognition", args).then(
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
      const value = as_entry(await run_command("refresh_project_cognition", args));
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
      await run_command("reveal_in_explorer", { path: entry.path });
    } catch (failure) {
      set_error((failure as Error).message);
    }
  };

  const generated = entry ? new Date(entry.generated_at * 1000).toLocaleString(lang) : "";
  return (
    <details className="fold cognition" data-testid={testId} open={open} onToggle={(e) => set_open(e.currentTarget.open)}>
      <summary>
        {p("项目认知", "Project cognition")} <span className="muted">{p("源文件只读 · 轻量入口", "Read-only source files · compact entry")}</span>
      </summary>
      {open && (
        <div className="cognition__body">
          <p className="muted">
            {p(
              "AI 先看这份认知入口，再为任务跟进挑选相关资料。认知文件位于应用存储区，您的工作文件夹保持原样。",
              "AI reads this local introduction first, then selects relevant details for follow-up. These generated files live in app storage; your folders stay unchanged.",
            )}
          </p>
          <div className="row">
            <Button variant="secondary" loading={refreshing} onClick={() => void refresh()}>
              {refreshing ? p("后台更新中…", "Updating in background…") : p("更新索引与认知", "Refresh index & entry")}
            </Button>
            {entry?.path && (
              <Button variant="ghost" onClick={() => void reveal()}>
                {p("定位 Markdown", "Locate Markdown")}
              </Button>
            )}
          </div>
          {error && <p className="field-error" role="alert">{error}</p>}
          {entry && (
            <>
              <p className="cognition__coverage" data-testid="cognition-coverage">
                {`v${entry.version} · ${entry.ready_count} / ${entry.document_count} ${p("文件可读", "readable documents")} · ${generated}`}
              </p>
              {entry.unavailable_folders > 0 && (
                <p className="field-warning">
                  {p("部分目录暂不可访问，入口含历史索引，请留意资料时效。", "Some folders are unavailable; this entry includes historical evidence.")}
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

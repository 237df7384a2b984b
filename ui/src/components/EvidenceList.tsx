import { useRef, useState } from "react";
import { code_label } from "../i18n/codes";
import { error_text } from "../services/call";
import { run_command } from "../services/commands";
import { useI18n } from "../services/i18n";
import { full_time_text } from "../services/local_time";
import { markdown_to_text } from "../services/markdown_text";
import { navigate_to } from "../shell/events";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { note_counts, source_of, source_view, type EvidenceCitation, type EvidencePack, type MaterialTarget } from "./evidence";

interface Segment { locator: string; text: string; kind: string }
interface Preview { loading: boolean; title: string; error: string; segments: Segment[] }

const rows = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? (value as Record<string, unknown>[]) : []);
const text = (value: unknown): string => (typeof value === "string" ? value : "");

// A cited material read again from its stored copy; only the answer to the latest request is shown.
function useMaterialPreview() {
  const { p } = useI18n();
  const [preview, set_preview] = useState<Preview | null>(null);
  const request = useRef(0);
  const open = async (target: MaterialTarget, title: string) => {
    const mine = ++request.current;
    set_preview({ loading: true, title, error: "", segments: [] });
    try {
      const found = (await run_command("get_kol_material_preview", {
        id: target.material_id, segmentId: target.segment_id, expectedBlobHash: target.blob_hash,
      })) as { material?: Record<string, unknown>; segments?: unknown };
      if (mine !== request.current) return;
      set_preview({
        loading: false,
        title: text(found?.material?.filename) || title,
        error: text(found?.material?.error),
        segments: rows(found?.segments).map((s) => ({ locator: text(s.locator), text: text(s.text), kind: text(s.kind) })),
      });
    } catch (failure) {
      if (mine === request.current) set_preview({ loading: false, title, error: error_text(failure), segments: [] });
    }
  };
  const close = () => {
    request.current += 1;
    set_preview(null);
  };
  const dialog = (
    <Dialog open={preview !== null} title={preview?.title || p("资料依据", "Material evidence")} onClose={close} size="wide" testId="material-evidence">
      {preview?.loading && <p className="hint">{p("正在读取资料…", "Reading the material…")}</p>}
      {preview?.error && <p className="status-line" role="alert">{preview.error}</p>}
      {preview?.segments.map((segment, index) => (
        <section key={index} className="evidence-segment">
          <h4 className="evidence-segment__head">
            {segment.locator} · {segment.kind === "model_interpretation" ? p("模型解读", "Model interpretation") : p("提取正文", "Extracted text")}
          </h4>
          <p className="pre-wrap">{segment.text}</p>
        </section>
      ))}
    </Dialog>
  );
  return { open, dialog };
}

/** Citations with the sources they point to, folded under "依据 · n"; used by Experts and Q&A alike. */
export function EvidenceList({ citations, pack, testId }: { citations: readonly EvidenceCitation[]; pack: EvidencePack | null | undefined; testId?: string }) {
  const { p, lang } = useI18n();
  const material = useMaterialPreview();
  if (citations.length === 0) return null;
  const counts = note_counts(citations, pack);
  return (
    <details className="evidence" data-testid={testId ?? "evidence-list"}>
      <summary className="evidence__summary">
        {p("依据", "Evidence")} · {citations.length}
        {counts && (lang === "en-US"
          ? ` · ${counts.experts} expert(s) / ${counts.notes} original interaction(s)`
          : ` · ${counts.experts} 位专家 / ${counts.notes} 条原始交流`)}
      </summary>
      <ul className="evidence__list">
        {citations.map((citation, index) => {
          const source = source_of(pack, citation.source_id);
          const view = source_view(source, citation.source_id);
          const title = source?.title ? markdown_to_text(source.title) : p("来源记录", "Source record");
          return (
            <li key={`${citation.source_id}-${index}`} className="evidence__item" data-testid="evidence-citation">
              <p className="evidence__head">{code_label("source_kind", view.kind, lang)} · {title}</p>
              {view.deleted ? (
                <p className="evidence__notice">{p("来源已删除 · 仅供历史回顾", "Source deleted · historical reference only")}</p>
              ) : (
                <blockquote className="evidence__quote">{citation.quote}</blockquote>
              )}
              {!view.deleted && view.remote_only && (
                <p className="evidence__notice" data-testid="evidence-remote">
                  {p("来源位于其他设备 · 此处保留引用，无法直接打开", "Source is on another device · available here as a reference only")}
                </p>
              )}
              {view.unlocated && (
                <p className="evidence__notice" data-testid="evidence-unlocated">
                  {p("此来源暂无可靠的定位信息，无法直接打开。", "No reliable location is available for this source.")}
                </p>
              )}
              {view.material && (
                <p className="evidence__meta">
                  {view.material.model_reading
                    ? p("模型解读 · 请核对原资料", "Model interpretation · verify the original")
                    : p("资料提取正文", "Extracted document text")}
                  {view.material.locator && ` · ${view.material.locator}`}
                  {view.material.revision !== null && ` · v${view.material.revision}`}
                </p>
              )}
              {view.timestamp !== null && <p className="evidence__meta">{full_time_text(view.timestamp)}</p>}
              {(view.preview || view.destination) && (
                <div className="evidence__actions">
                  {view.preview && (
                    <Button kind="quiet" size="s" testId="view-source-material" onClick={() => void material.open(view.preview!, title)}>
                      {p("查看资料", "View material")}
                    </Button>
                  )}
                  {view.destination && (
                    <Button kind="quiet" size="s" testId="open-source-record" onClick={() => navigate_to(view.destination!)}>
                      {p("打开记录", "Open record")} ↗
                    </Button>
                  )}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {material.dialog}
    </details>
  );
}

import { useEffect, useMemo, useRef, useState } from "react";
import { code_label } from "../services/codes";
import { error_text } from "../services/call";
import { get_kol_material_preview } from "../api/kol";
import { useI18n } from "../services/i18n";
import { full_time_text } from "../services/local_time";
import { markdown_to_text } from "../services/markdown_text";
import { useStore } from "../services/store";
import { want_work_titles, work_titles } from "../services/work_titles";
import { navigate_to } from "../services/page_events";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { material_note_text } from "./material_note";
import { note_counts, quote_span, source_of, source_view, type EvidenceCitation, type EvidencePack, type MaterialTarget } from "./evidence";
import { names_projects, pack_projects, readable_quote, source_title } from "./evidence_text";

interface Segment { id: number | null; locator: string; text: string; kind: string }
// `material` holds the material's note, shown when the preview itself did not fail.
interface Preview {
  loading: boolean; title: string; error: string; material: { error?: unknown; failure?: unknown } | null;
  segments: Segment[]; cited: number; quote: string;
}

const rows = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? (value as Record<string, unknown>[]) : []);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const id_of = (value: unknown): number | null => (typeof value === "number" && Number.isSafeInteger(value) ? value : null);

// A segment's text with the quote, when it holds it, in a <mark>: both stay text nodes.
function QuotedText({ value, quote }: { value: string; quote: string }) {
  const span = quote_span(value, quote);
  if (!span) return <p className="pre-wrap">{value}</p>;
  return (
    <p className="pre-wrap">
      {value.slice(0, span[0])}
      <mark className="evidence-segment__quote" data-testid="material-quote">{value.slice(span[0], span[1])}</mark>
      {value.slice(span[1])}
    </p>
  );
}

// A cited material read again from its stored copy; only the answer to the latest request is shown.
function useMaterialPreview() {
  const { t, lang, backend } = useI18n();
  const [preview, set_preview] = useState<Preview | null>(null);
  const request = useRef(0);
  const cited = useRef<HTMLElement>(null);
  const open = async (target: MaterialTarget, title: string, quote: string) => {
    const mine = ++request.current;
    const empty = { title, error: "", material: null, segments: [], cited: target.segment_id, quote };
    set_preview({ ...empty, loading: true });
    try {
      const found = await get_kol_material_preview(target.material_id, {
        segmentId: target.segment_id, expectedBlobHash: target.blob_hash,
      });
      if (mine !== request.current) return;
      set_preview({
        ...empty,
        loading: false,
        title: text(found?.material?.filename) || title,
        material: found?.material ?? null,
        segments: rows(found?.segments).map((s) => ({ id: id_of(s.id), locator: text(s.locator), text: text(s.text), kind: text(s.kind) })),
      });
    } catch (failure) {
      if (mine === request.current) set_preview({ ...empty, loading: false, error: error_text(failure) });
    }
  };
  // The dialog opens where the citation points, not at the material's start: at the
  // quote, which may stand far down a long segment, else at the segment.
  const loaded = preview !== null && !preview.loading;
  useEffect(() => {
    if (!loaded || !cited.current) return;
    (cited.current.querySelector("mark") ?? cited.current).scrollIntoView({ block: "center" });
  }, [loaded, preview?.segments]);
  const close = () => {
    request.current += 1;
    set_preview(null);
  };
  const dialog = (
    <Dialog open={preview !== null} title={preview?.title || t("evidence.materialEvidence")} onClose={close} size="wide" testId="material-evidence">
      {preview?.loading && <p className="hint">{t("evidence.readingMaterial")}</p>}
      {preview && (preview.error || material_note_text(preview.material, lang)) && (
        <p className="status-line" role="alert">{preview.error ? backend(preview.error) : material_note_text(preview.material, lang)}</p>
      )}
      {preview?.segments.map((segment, index) => {
        const is_cited = segment.id === preview.cited;
        return (
          <section key={segment.id ?? `at-${index}`} ref={is_cited ? cited : undefined} aria-current={is_cited ? "location" : undefined}
            className={is_cited ? "evidence-segment is-cited" : "evidence-segment"} data-testid={is_cited ? "material-cited-segment" : undefined}>
            <h4 className="evidence-segment__head">
              {backend(segment.locator)} · {segment.kind === "model_interpretation" ? t("evidence.modelInterpretation") : t("code.category.extracted")}
              {is_cited && ` · ${t("evidence.citedPassage")}`}
            </h4>
            {is_cited ? <QuotedText value={segment.text} quote={preview.quote} /> : <p className="pre-wrap">{segment.text}</p>}
          </section>
        );
      })}
    </Dialog>
  );
  return { open, dialog };
}

/** Citations with the sources they point to, folded under "依据 · n"; used by Experts and Q&A alike. */
export function EvidenceList({ citations, pack, testId }: { citations: readonly EvidenceCitation[]; pack: EvidencePack | null | undefined; testId?: string }) {
  const { t, lang, backend } = useI18n();
  const material = useMaterialPreview();
  const listed = useStore(work_titles);
  const in_pack = useMemo(() => pack_projects(pack), [pack]);
  const wants_titles = names_projects(citations, pack);
  useEffect(() => {
    if (wants_titles) want_work_titles();
  }, [wants_titles]);
  if (citations.length === 0) return null;
  const project = (id: number) => in_pack.get(id) ?? listed?.get(id);
  const counts = note_counts(citations, pack);
  return (
    <details className="evidence" data-testid={testId ?? "evidence-list"}>
      <summary className="evidence__summary">
        {t("evidence.evidence")} · {citations.length}
        {counts && t("evidence.noteCounts", { experts: counts.experts, notes: counts.notes })}
      </summary>
      <ul className="evidence__list">
        {citations.map((citation, index) => {
          const source = source_of(pack, citation.source_id);
          const view = source_view(source, citation.source_id);
          const named = source_title(source, project, lang);
          const title = named ? markdown_to_text(named) : t("evidence.sourceRecord");
          return (
            <li key={`${citation.source_id}-${index}`} className="evidence__item" data-testid="evidence-citation">
              <p className="evidence__head">{code_label("source_kind", view.kind, lang)} · {title}</p>
              {view.deleted ? (
                <p className="evidence__notice">{t("evidence.sourceDeletedHistoricalReference")}</p>
              ) : (
                <blockquote className="evidence__quote">{readable_quote(citation.quote, project, lang)}</blockquote>
              )}
              {!view.deleted && view.remote_only && (
                <p className="evidence__notice" data-testid="evidence-remote">
                  {t("evidence.sourceAnotherDeviceAvailable")}
                </p>
              )}
              {view.unlocated && (
                <p className="evidence__notice" data-testid="evidence-unlocated">
                  {t("evidence.noReliableLocationAvailable")}
                </p>
              )}
              {view.material && (
                <p className="evidence__meta">
                  {view.material.model_reading
                    ? t("evidence.modelInterpretationVerifyOriginal")
                    : t("evidence.extractedDocumentText")}
                  {view.material.locator && ` · ${backend(view.material.locator)}`}
                  {view.material.revision !== null && ` · v${view.material.revision}`}
                </p>
              )}
              {view.timestamp !== null && <p className="evidence__meta">{full_time_text(view.timestamp)}</p>}
              {(view.preview || view.destination) && (
                <div className="evidence__actions">
                  {view.preview && (
                    <Button kind="quiet" size="s" testId="view-source-material" onClick={() => void material.open(view.preview!, title, citation.quote)}>
                      {t("evidence.viewMaterial")}
                    </Button>
                  )}
                  {view.destination && (
                    <Button kind="quiet" size="s" testId="open-source-record" onClick={() => navigate_to(view.destination!)}>
                      {t("evidence.openRecord")} ↗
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

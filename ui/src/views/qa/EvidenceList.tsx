import { useState } from "react";
import { Button } from "../../components/Button";
import { error_text } from "../../services/call";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { navigate_to } from "../../shell/events";
import { location_destination, type EntityLocation } from "../../shell/navigation";
import { source_by_id, type Citation, type Pack, type Source } from "./qa_rules";

interface Preview { text: string; error: string }

// The cited passage of a material, read again from the stored copy it was cut from.
export function MaterialPreview({ source }: { source: Pick<Source, "location"> & { entity_id?: number } }) {
  const { p } = useI18n();
  const [preview, set_preview] = useState<Preview | null>(null);
  const location = (source.location ?? {}) as Record<string, unknown>;
  const show = async () => {
    try {
      const found = (await run_command("get_kol_material_preview", {
        id: location.material_id, segmentId: source.entity_id, expectedBlobHash: location.blob_hash,
      })) as { segments: { locator: string; text: string }[] };
      const segment = found.segments.find((s) => s.locator === location.locator);
      set_preview({ text: segment?.text ?? "", error: "" });
    } catch (failure) {
      set_preview({ text: "", error: error_text(failure) });
    }
  };
  return (
    <>
      <Button variant="ghost" testId="view-source-material" onClick={() => void show()}>{p("查看资料", "View material")}</Button>
      {preview && (preview.error
        ? <p className="status-line status-line--error">{preview.error}</p>
        : <blockquote className="qa-evidence__passage">{preview.text}</blockquote>)}
    </>
  );
}

// The cited sources of one statement list: title, quote, and a link to the record.
export function EvidenceList({ citations, pack }: { citations: Citation[]; pack: Pack | null }) {
  const { p } = useI18n();
  if (citations.length === 0) return null;
  return (
    <details className="qa-evidence" data-testid="qa-evidence">
      <summary>{p("依据", "Evidence")} · {citations.length}</summary>
      <ul>
        {citations.map((citation, index) => {
          const source = source_by_id(pack, citation.source_id);
          const deleted = source?.trust === "deleted";
          const destination = source && !deleted ? location_destination(source.location as EntityLocation | undefined) : null;
          return (
            <li key={`${citation.source_id}-${index}`} className="qa-evidence__item" data-testid="qa-citation">
              <strong>{source ? markdown_to_text(source.title) : citation.source_id}</strong>
              {source?.trust === "model_reading" && <span className="tag">{p("模型解读 · 待核实", "Model reading · unverified")}</span>}
              <blockquote>
                {deleted ? p("该来源已删除，不能再作为依据。", "This source was deleted and can no longer be relied on.") : citation.quote}
              </blockquote>
              {source && !deleted && source.kind === "kol_material" && source.location?.available === true && <MaterialPreview source={source} />}
              {destination && (
                <Button variant="ghost" testId="qa-citation-open" onClick={() => navigate_to(destination)}>
                  {p("打开记录", "Open record")}
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </details>
  );
}

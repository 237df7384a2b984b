import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { navigate_to } from "../../shell/events";
import { location_destination, type EntityLocation } from "../../shell/navigation";
import { MaterialPreview } from "../qa/EvidenceList";
import { evidence_kind_label, type Citation, type Pack } from "./kol_rules";


// Citations with the sources they point to; quotes are the model's text, shown as text.
export function EvidenceList({ citations, pack }: { citations: Citation[]; pack: Pack | null }) {
  const { p, lang } = useI18n();
  const en = lang === "en-US";
  return (
    <details className="kol-evidence">
      <summary>{p("依据", "Evidence")} · {citations.length}</summary>
      <ul>
        {citations.map((citation, index) => {
          const source = pack?.sources.find((s) => s.id === citation.source_id);
          const kind = source?.kind ?? citation.source_id.split(":")[0] ?? "";
          const label = evidence_kind_label(kind, en);
          const deleted = source?.trust === "deleted";
          const location = (source?.location ?? null) as EntityLocation | null;
          const destination = source && !deleted ? location_destination(location) : null;
          const previewable = !!source && !deleted && kind === "kol_material" && location?.available === true && !location.remote_only;
          return (
            <li key={index}>
              <strong>{label} · {source?.title ? markdown_to_text(source.title) : p("来源记录", "Source record")}</strong>
              <div>
                {deleted ? p("来源已删除 · 仅供历史回顾", "Source deleted · historical reference only") : citation.quote}
              </div>
              {!deleted && location?.remote_only && <div className="muted">{p("来源位于其他设备 · 此处保留引用，无法直接打开", "Source is on another device · available here as a reference only")}</div>}
              {!deleted && !location?.remote_only && !destination && !previewable && <div className="muted">{p("此来源暂无可靠的定位信息，无法直接打开。", "No reliable location is available for this source.")}</div>}
              {source?.trust === "model_reading" && <div className="muted">{p("模型解读 · 请核对原资料", "Model interpretation · verify the original")}</div>}
              {source && previewable && <MaterialPreview source={source} />}
              {destination && (
                <Button variant="ghost" testId="open-source-record" onClick={() => navigate_to(destination)}>{p("打开记录", "Open record")} ↗</Button>
              )}
            </li>
          );
        })}
      </ul>
    </details>
  );
}

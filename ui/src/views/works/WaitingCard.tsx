import { Button } from "../../components/Button";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { is_clinical } from "../../components/project_scope";
import type { Work } from "../../api/matters";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../shell/events";
import { owner_of, type SectionProps } from "./detail";
import { local_minutes } from "./time";
import { useCompletion } from "./use_completion";

/** The project's open waiting items. */
export function WaitingCard({ detail, works, paging, act, reload, onDelete }: SectionProps) {
  const { t, p } = useI18n();
  const { complete, busy } = useCompletion(act, reload);
  const open = detail.waiting.filter((w) => w.status === "open");
  return (
    <section className="card" data-testid="work-waiting">
      <h4>{t("work.waiting")}</h4>
      {open.length === 0 && <p className="muted">{t("work.noWaiting")}</p>}
      <ul className="work-rows">
        {paging.rows("waiting", open).rows.map((item) => {
          const owner = owner_of(item, detail.work.id, works, p);
          return (
            <li key={item.id} className="work-row" data-testid="work-waiting-item">
              <div className="work-row__main">
                <Button variant="ghost" className="work-row__title" onClick={() => navigate_to("waiting", item.id, item.work_id)}>{item.title}</Button>
                <span className="muted">
                  {owner !== null && <span className="work-row__owner">{p(`关联事项 · ${owner}`, `Linked · ${owner}`)} · </span>}
                  {t("work.waitingDetail", { person: item.waiting_for || "—" })}
                  {item.follow_up_at ? ` · ${t("work.followUpDetail", { time: local_minutes(item.follow_up_at) })}` : ""}
                </span>
              </div>
              <div className="work-row__actions">
                <Button variant="secondary" loading={busy("waiting", item.id)} testId="work-waiting-resolve" onClick={() => void complete("waiting", item.id)}>
                  {t("common.resolve")}
                </Button>
                <Button variant="ghost" onClick={() => onDelete({ kind: "waiting", record: item })}>{t("common.delete")}</Button>
              </div>
              {!is_clinical(works as unknown as Work[], typeof item.work_id === "number" ? item.work_id : null) && (
                <ClinicalLinkDisclosure entityKind="waiting" entityId={item.id} onChange={reload} />
              )}
            </li>
          );
        })}
      </ul>
      {paging.pager("waiting", open)}
    </section>
  );
}

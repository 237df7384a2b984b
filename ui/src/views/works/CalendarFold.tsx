import { Button } from "../../components/Button";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { is_clinical } from "../../components/project_scope";
import type { Work } from "../../api/matters";
import { kind_label, useI18n } from "../../services/i18n";
import { navigate_to } from "../../shell/events";
import { owner_of, type SectionProps } from "./detail";
import { local_minutes } from "./time";

/** The project's calendar events, folded. */
export function CalendarFold({ detail, works, paging, reload, onDelete }: SectionProps) {
  const { t, p } = useI18n();
  return (
    <details className="fold card" data-testid="work-calendar">
      <summary>{t("work.calendar")}</summary>
      {detail.calendar.length === 0 && <p className="muted">{t("work.noCalendar")}</p>}
      <ul className="work-rows">
        {paging.rows("calendar", detail.calendar).rows.map((event) => {
          const owner = owner_of(event, detail.work.id, works, p);
          return (
            <li key={event.id} className="work-row">
              <div className="work-row__main">
                <Button variant="ghost" className="work-row__title" onClick={() => navigate_to("calendar", event.id, event.work_id)}>{event.title}</Button>
                <span className="muted">
                  {local_minutes(event.start_at)}
                  {owner !== null && ` · ${p(`关联事项 · ${owner}`, `Linked · ${owner}`)}`}
                  {` · ${kind_label(event.kind)}`}
                </span>
              </div>
              <div className="work-row__actions">
                <Button variant="ghost" onClick={() => onDelete({ kind: "calendar", record: event })}>{t("common.delete")}</Button>
              </div>
              {!is_clinical(works as unknown as Work[], typeof event.work_id === "number" ? event.work_id : null) && (
                <ClinicalLinkDisclosure entityKind="calendar" entityId={event.id} onChange={reload} />
              )}
            </li>
          );
        })}
      </ul>
      {paging.pager("calendar", detail.calendar)}
    </details>
  );
}

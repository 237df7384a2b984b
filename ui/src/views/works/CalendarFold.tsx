import { Button } from "../../components/Button";
import { ListRow } from "../../components/ListRow";
import { kind_label, useI18n } from "../../services/i18n";
import { navigate_to } from "../../services/page_events";
import { ItemClinicalLink } from "./ItemClinicalLink";
import { owner_of, type SectionProps } from "./detail";
import { local_minutes } from "./time";

/** The project's calendar events, folded. */
export function CalendarFold({ detail, works, paging, reload, onDelete }: SectionProps) {
  const { t, lang } = useI18n();
  return (
    <details className="fold card" data-testid="work-calendar">
      <summary>{t("work.calendar")}</summary>
      {detail.calendar.length === 0 && <p className="muted">{t("work.noCalendar")}</p>}
      <ul className="list-rows">
        {paging.rows("calendar", detail.calendar).rows.map((event) => {
          const owner = owner_of(event, detail.work.id, works, lang);
          return (
            <li key={event.id}>
              <ListRow
                title={event.title}
                onClick={() => navigate_to("calendar", event.id, event.work_id)}
                meta={`${local_minutes(event.start_at)}${owner !== null ? ` · ${t("work.linked", { owner })}` : ""} · ${kind_label(event.kind)}`}
                actions={<Button kind="quiet" size="s" onClick={() => onDelete({ kind: "calendar", record: event })}>{t("common.delete")}</Button>}
              >
                <ItemClinicalLink item={event} kind="calendar" works={works} onChange={reload} />
              </ListRow>
            </li>
          );
        })}
      </ul>
      {paging.pager("calendar", detail.calendar)}
    </details>
  );
}

import { ListRow } from "../../components/ListRow";
import { useI18n } from "../../services/i18n";
import type { SectionProps } from "./detail";
import { local_minutes } from "./time";

/** The project's recent activity, folded; lines are shown as the back end stored them, in the page's language. */
export function ActivityFold({ detail }: Pick<SectionProps, "detail">) {
  const { t, backend } = useI18n();
  return (
    <details className="fold card" data-testid="work-activity">
      <summary>{t("work.activity")}</summary>
      {detail.recent_activity.length === 0 && <p className="muted">{t("work.noActivity")}</p>}
      <ul className="list-rows">
        {detail.recent_activity.map((entry) => (
          <li key={entry.id}>
            <ListRow title={<span className="work-activity__text">{backend(entry.display_text)}</span>} meta={local_minutes(entry.timestamp)} />
          </li>
        ))}
      </ul>
    </details>
  );
}

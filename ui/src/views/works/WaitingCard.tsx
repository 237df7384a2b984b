import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { ListRow } from "../../components/ListRow";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../services/page_events";
import { ItemClinicalLink } from "./ItemClinicalLink";
import { owner_of, type SectionProps } from "./detail";
import { local_minutes } from "./time";
import { useCompletion } from "./use_completion";

/** The project's open waiting items. */
export function WaitingCard({ detail, works, paging, act, reload, onDelete }: SectionProps) {
  const { t, lang } = useI18n();
  const { complete, busy } = useCompletion(act, reload);
  const open = detail.waiting.filter((w) => w.status === "open");
  return (
    <Card level={4} title={t("work.waiting")} testId="work-waiting">
      {open.length === 0 && <p className="muted">{t("work.noWaiting")}</p>}
      <ul className="list-rows">
        {paging.rows("waiting", open).rows.map((item) => {
          const owner = owner_of(item, detail.work.id, works, lang);
          const follow = item.follow_up_at ? ` · ${t("work.followUpDetail", { time: local_minutes(item.follow_up_at) })}` : "";
          return (
            <li key={item.id}>
              <ListRow
                testId="work-waiting-item"
                title={item.title}
                onClick={() => navigate_to("waiting", item.id, item.work_id)}
                meta={`${owner !== null ? `${t("work.linked", { owner })} · ` : ""}${t("work.waitingDetail", { person: item.waiting_for || "—" })}${follow}`}
                actions={
                  <>
                    <Button kind="secondary" size="s" loading={busy("waiting", item.id)} testId="work-waiting-resolve" onClick={() => void complete("waiting", item.id)}>
                      {t("common.resolve")}
                    </Button>
                    <Button kind="quiet" size="s" onClick={() => onDelete({ kind: "waiting", record: item })}>{t("common.delete")}</Button>
                  </>
                }
              >
                <ItemClinicalLink item={item} kind="waiting" works={works} onChange={reload} />
              </ListRow>
            </li>
          );
        })}
      </ul>
      {paging.pager("waiting", open)}
    </Card>
  );
}

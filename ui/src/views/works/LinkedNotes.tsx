import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { ListRow } from "../../components/ListRow";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../services/page_events";
import type { SectionProps } from "./detail";
import { local_minutes } from "./time";

/** Notes of the inbox linked to the project and not yet organized; absent when there are none. */
export function LinkedNotes({ detail, paging }: SectionProps) {
  const { t } = useI18n();
  if (detail.linked_inbox.length === 0) return null;
  return (
    <Card level={4} title={t("work.linkedOriginalNotesOrganize")} className="work-linked-notes">
      <ul className="list-rows" aria-label={t("work.linkedOriginalNotes")}>
        {paging.rows("inbox", detail.linked_inbox).rows.map((note) => (
          <li key={note.id}>
            <ListRow
              title={<span className="pre-wrap">{note.content}</span>}
              meta={local_minutes(note.created_at)}
              actions={
                <Button kind="quiet" size="s" onClick={() => navigate_to({ view: "matters", section: "inbox", id: note.id, workId: detail.work.id })}>
                  {t("work.viewOriginalNote")} ↗
                </Button>
              }
            />
          </li>
        ))}
      </ul>
      {paging.pager("inbox", detail.linked_inbox)}
    </Card>
  );
}

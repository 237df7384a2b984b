import { Button } from "../../components/Button";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../shell/events";
import type { SectionProps } from "./detail";
import { local_minutes } from "./time";

/** Notes of the inbox linked to the project and not yet organized; absent when there are none. */
export function LinkedNotes({ detail, paging }: SectionProps) {
  const { p } = useI18n();
  if (detail.linked_inbox.length === 0) return null;
  return (
    <section className="card" aria-label={p("关联原话", "Linked original notes")}>
      <h4>{p("关联原话 · 待整理", "Linked original notes · To organize")}</h4>
      <ul className="work-rows">
        {paging.rows("inbox", detail.linked_inbox).rows.map((note) => (
          <li key={note.id} className="work-row">
            <div className="work-row__main">
              <span className="pre-wrap">{note.content}</span>
              <span className="muted">{local_minutes(note.created_at)}</span>
            </div>
            <div className="work-row__actions">
              <Button variant="ghost" onClick={() => navigate_to({ view: "matters", section: "inbox", id: note.id, workId: detail.work.id })}>
                {p("查看原话", "View original note")} ↗
              </Button>
            </div>
          </li>
        ))}
      </ul>
      {paging.pager("inbox", detail.linked_inbox)}
    </section>
  );
}

import type { MattersSection } from "../../shell/navigation";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../shell/events";
import type { ViewProps } from "../types";
import { DoneSection } from "./DoneSection";
import { InboxSection } from "./InboxSection";
import { ReviewSection } from "./ReviewSection";
import { TaskList } from "./TaskList";
import { WaitingList } from "./WaitingList";

const TABS: [MattersSection, string, string][] = [
  ["inbox", "待整理", "To organize"],
  ["plan", "待推进", "To advance"],
  ["waiting", "等待中", "Waiting"],
  ["done", "已完成", "Completed"],
];

/** Everyday items by stage: to organize, to advance, waiting, completed. */
export function MattersView({ destination }: ViewProps) {
  const { p } = useI18n();
  const section = destination.section ?? "inbox";
  const focus = destination.id;
  const work = destination.workId;
  const go = (target: MattersSection) => navigate_to({ view: "matters", section: target, ...(work ? { workId: work } : {}) });
  const active = section === "review" ? "inbox" : section;
  return (
    <div className="view view--matters" data-testid="view-matters">
      <div className="tabs" role="tablist" aria-label={p("事项阶段", "Work stages")}>
        {TABS.map(([id, zh, en]) => (
          <button key={id} type="button" role="tab" aria-selected={active === id} className={active === id ? "tab is-active" : "tab"} onClick={() => go(id)}>
            {p(zh, en)}
          </button>
        ))}
      </div>
      {(section === "inbox" || section === "review") && (
        <div className="segmented" role="group">
          <button type="button" aria-pressed={section === "inbox"} className={section === "inbox" ? "is-active" : ""} onClick={() => go("inbox")}>
            {p("刚记下的内容", "Captured notes")}
          </button>
          <button type="button" aria-pressed={section === "review"} className={section === "review" ? "is-active" : ""} onClick={() => go("review")}>
            {p("秘书准备的建议", "Secretary suggestions")}
          </button>
        </div>
      )}
      {section === "inbox" && <InboxSection focusId={focus} />}
      {section === "plan" && <TaskList focusId={focus} workId={work} />}
      {section === "waiting" && <WaitingList focusId={focus} workId={work} />}
      {section === "done" && <DoneSection workId={work} />}
      {section === "review" && <ReviewSection focusId={focus} workId={work} runId={destination.runId} />}
    </div>
  );
}

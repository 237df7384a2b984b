import { useEffect, useRef } from "react";
import { Tabs } from "../../components/Tabs";
import type { MattersSection } from "../../services/navigation";
import type { MessageKey } from "../../i18n/zh-CN";
import { useI18n } from "../../services/i18n";
import { navigate_to } from "../../services/page_events";
import type { ViewProps } from "../types";
import { DoneSection } from "./DoneSection";
import { InboxSection } from "./InboxSection";
import { ReviewSection } from "./ReviewSection";
import { TaskList } from "./TaskList";
import { WaitingList } from "./WaitingList";

const TABS: [MattersSection, MessageKey][] = [
  ["inbox", "matters.stageInbox"],
  ["plan", "matters.stagePlan"],
  ["waiting", "matters.stageWaiting"],
  ["done", "matters.stageDone"],
];

// A stage tab navigates, which draws the view anew: the stage tab that had the focus gets it back.
let refocus_stage = false;

/** Everyday items by stage: to organize, to advance, waiting, completed. */
export function MattersView({ destination }: ViewProps) {
  const { t } = useI18n();
  const section = destination.section ?? "inbox";
  const focus = destination.id;
  const work = destination.workId;
  const go = (target: MattersSection) => navigate_to({ view: "matters", section: target, ...(work ? { workId: work } : {}) });
  const active = section === "review" ? "inbox" : section;
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!refocus_stage) return;
    refocus_stage = false;
    root.current?.querySelector<HTMLElement>("[role=tab][aria-selected=true]")?.focus();
  }, []);
  const pick = (target: MattersSection) => {
    refocus_stage = root.current?.querySelector("[role=tablist]")?.contains(document.activeElement) ?? false;
    go(target);
  };
  return (
    <div className="view view--matters" data-testid="view-matters" ref={root}>
      <Tabs label={t("matters.workStages")} value={active} onChange={pick}
        items={TABS.map(([value, key]) => ({ value, label: t(key) }))}>
        {(section === "inbox" || section === "review") && (
          <div className="segmented" role="group">
            <button type="button" aria-pressed={section === "inbox"} className={section === "inbox" ? "is-active" : ""} onClick={() => go("inbox")}>
              {t("inbox.title")}
            </button>
            <button type="button" aria-pressed={section === "review"} className={section === "review" ? "is-active" : ""} onClick={() => go("review")}>
              {t("nav.review")}
            </button>
          </div>
        )}
        {section === "inbox" && <InboxSection focusId={focus} />}
        {section === "plan" && <TaskList focusId={focus} workId={work} />}
        {section === "waiting" && <WaitingList focusId={focus} workId={work} />}
        {section === "done" && <DoneSection workId={work} />}
        {section === "review" && <ReviewSection focusId={focus} workId={work} runId={destination.runId} />}
      </Tabs>
    </div>
  );
}

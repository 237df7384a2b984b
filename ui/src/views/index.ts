import type { ComponentType } from "react";
import type { ViewName } from "../shell/navigation";
import { CalendarView } from "./calendar/CalendarView";
import { KolView } from "./kol/KolView";
import { MattersView } from "./matters/MattersView";
import { SettingsPage } from "./settings/SettingsPage";
import { TodayView } from "./today/TodayView";
import { WorksView } from "./works/WorksView";
import { WorkspaceView } from "./workspace/WorkspaceView";
import { TranslationView } from "./translation/TranslationView";
import { QaView } from "./qa/QaView";
import { ReportsView } from "./reports/ReportsView";
import type { ViewProps } from "./types";

// One line per view; a view of its own replaces the stand-in here.
export const VIEWS: Record<ViewName, ComponentType<ViewProps>> = {
  today: TodayView,
  works: WorksView,
  kol: KolView,
  matters: MattersView,
  calendar: CalendarView,
  reports: ReportsView,
  qa: QaView,
  translation: TranslationView,
  workspace: WorkspaceView,
  settings: SettingsPage,
};

import type { ComponentType } from "react";
import type { ViewName } from "../shell/navigation";
import { PendingView } from "./pending/PendingView";
import { SettingsPage } from "./settings/SettingsPage";
import { TodayView } from "./today/TodayView";
import { TranslationView } from "./translation/TranslationView";
import type { ViewProps } from "./types";

// One line per view; a view of its own replaces the stand-in here.
export const VIEWS: Record<ViewName, ComponentType<ViewProps>> = {
  today: TodayView,
  works: PendingView,
  kol: PendingView,
  matters: PendingView,
  calendar: PendingView,
  reports: PendingView,
  qa: PendingView,
  translation: TranslationView,
  workspace: PendingView,
  settings: SettingsPage,
};

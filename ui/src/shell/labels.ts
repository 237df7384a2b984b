import type { IconName } from "../components/Icon";
import type { MessageKey } from "../i18n/zh-CN";
import { translate } from "../services/i18n";
import type { ViewName } from "../services/navigation";

// The first group's own labels; every other view uses its navigation entry.
const LABELS: Record<ViewName, MessageKey> = {
  today: "view.today", works: "view.works", matters: "view.matters", reports: "view.reports",
  kol: "nav.kol", calendar: "nav.calendar", qa: "nav.qa", translation: "nav.translation", workspace: "nav.workspace", settings: "nav.settings",
};

export function view_label(view: ViewName, lang: string): string {
  return translate(LABELS[view], {}, lang);
}

export interface NavEntry {
  view: ViewName;
  icon: IconName;
}

export interface NavGroup {
  label: (lang: string) => string;
  entries: NavEntry[];
}

export const NAV_GROUPS: NavGroup[] = [
  {
    label: (lang) => translate("shell.workbench", {}, lang),
    entries: [
      { view: "today", icon: "dashboard" },
      { view: "works", icon: "work" },
      { view: "kol", icon: "user" },
      { view: "matters", icon: "check" },
      { view: "calendar", icon: "calendar" },
      { view: "reports", icon: "reports" },
    ],
  },
  {
    label: (lang) => translate("shell.tools", {}, lang),
    entries: [
      { view: "qa", icon: "search" },
      { view: "translation", icon: "languages" },
      { view: "workspace", icon: "folder" },
    ],
  },
  {
    label: (lang) => translate("shell.system", {}, lang),
    entries: [{ view: "settings", icon: "settings" }],
  },
];

import type { IconName } from "../components/Icon";
import { translate } from "../services/i18n";
import type { ViewName } from "../services/navigation";

// The first group's own labels; every other view uses its navigation entry.
const OWN_LABEL: ReadonlySet<ViewName> = new Set(["today", "works", "matters", "reports"]);

export function view_label(view: ViewName, lang: string): string {
  return translate(OWN_LABEL.has(view) ? `view.${view}` : `nav.${view}`, {}, lang);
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

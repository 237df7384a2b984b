import type { IconName } from "../components/Icon";
import { pick, translate } from "../services/i18n";
import type { ViewName } from "./navigation";

// The first group's own labels; every other view uses its catalogue entry.
const SPECIAL: Partial<Record<ViewName, [string, string]>> = {
  today: ["今天", "Today"],
  works: ["项目", "Projects"],
  matters: ["事项", "Matters"],
  reports: ["回顾", "Review & reports"],
};

export function view_label(view: ViewName, lang: string): string {
  const special = SPECIAL[view];
  if (special) return pick(lang, special[0], special[1]);
  return translate(view === "matters" ? "nav.plan" : `nav.${view}`, {}, lang);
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
    label: (lang) => pick(lang, "工具", "Tools"),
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

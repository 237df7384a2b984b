import { createElement, lazy, useState, type ComponentType } from "react";
import type { ViewName } from "../services/navigation";
import { TodayView } from "./today/TodayView";
import type { ViewProps } from "./types";

type View = ComponentType<ViewProps>;

// The page opens on the dashboard; every other view is its own chunk, fetched after the
// dashboard has drawn (`preload_views`), so that the first page starts with less script.
const loaded = new Map<ViewName, View>();
const LOADERS = new Map<ViewName, () => Promise<{ default: View }>>();

function chunk(name: ViewName, load: () => Promise<View>): View {
  const fetch = () => load().then((view) => {
    loaded.set(name, view);
    return { default: view };
  });
  LOADERS.set(name, fetch);
  const Waiting = lazy(fetch);
  // A chunk already fetched is drawn at once: through `lazy` it would wait a round, and React
  // holds a revealed fallback back for a while. The choice is made once per mount.
  return function LazyView(props: ViewProps) {
    const [Shown] = useState<View>(() => loaded.get(name) ?? Waiting);
    return createElement(Shown, props);
  };
}

// One line per view.
export const VIEWS: Record<ViewName, View> = {
  today: TodayView,
  works: chunk("works", () => import("./works/WorksView").then((m) => m.WorksView)),
  kol: chunk("kol", () => import("./kol/KolView").then((m) => m.KolView)),
  matters: chunk("matters", () => import("./matters/MattersView").then((m) => m.MattersView)),
  calendar: chunk("calendar", () => import("./calendar/CalendarView").then((m) => m.CalendarView)),
  reports: chunk("reports", () => import("./reports/ReportsView").then((m) => m.ReportsView)),
  qa: chunk("qa", () => import("./qa/QaView").then((m) => m.QaView)),
  translation: chunk("translation", () => import("./translation/TranslationView").then((m) => m.TranslationView)),
  workspace: chunk("workspace", () => import("./workspace/WorkspaceView").then((m) => m.WorkspaceView)),
  settings: chunk("settings", () => import("./settings/SettingsPage").then((m) => m.SettingsPage)),
};

/** Fetches every view's chunk; a failure is left for the view's own load to meet. */
export function preload_views(): void {
  for (const [name, load] of LOADERS) if (!loaded.has(name)) load().catch(() => {});
}

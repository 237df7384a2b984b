import { Store, useStore } from "./store";

export const AREAS = [
  "global", "works", "tasks", "waiting", "calendar", "inbox", "workspace",
  "brief", "providers", "analysis", "proposals", "documents", "storage",
] as const;
export type Area = (typeof AREAS)[number];
export type Counters = Record<Area, number>;

function zeroes(): Counters {
  return Object.fromEntries(AREAS.map((a) => [a, 0])) as Counters;
}

export const counters = new Store<Counters>(zeroes());

// Tells the views showing these areas that their data changed; "global" always moves.
export function bump(...areas: Area[]): void {
  const names = new Set<Area>(areas);
  names.add("global");
  counters.update((current) => {
    const next = { ...current };
    for (const area of names) next[area] += 1;
    return next;
  });
}

export function useRefresh(area: Area): number {
  return useStore(counters)[area];
}

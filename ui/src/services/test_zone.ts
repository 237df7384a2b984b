import { afterAll, beforeAll } from "vitest";

// Node reads TZ afresh when it changes, so a suite can pin the zone its dates assume.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

export function use_time_zone(zone: string): void {
  const saved = env.TZ;
  beforeAll(() => {
    env.TZ = zone;
  });
  afterAll(() => {
    if (saved === undefined) delete env.TZ;
    else env.TZ = saved;
  });
}

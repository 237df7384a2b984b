import { describe, expect, it } from "vitest";
import { use_time_zone } from "../../services/test_zone";
import type { Task, WaitingItem } from "../../api/matters";
import { all_day_span, calendar_items, calendar_period, step_anchor, touches, week_days } from "./calendar_items";

use_time_zone("America/New_York");

const task = (id: number, fields: Partial<Task>): Task => ({
  id, work_id: null, title: `t${id}`, status: "next", priority: "normal", due_at: null, scheduled_start: null,
  scheduled_end: null, notes: null, created_at: 1, updated_at: 1, completed_at: null, ...fields,
});
const waiting = (id: number, fields: Partial<WaitingItem>): WaitingItem => ({
  id, work_id: 4, title: `w${id}`, waiting_for: "", started_at: 1, follow_up_at: null, status: "open", notes: null,
  created_at: 1, updated_at: 1, resolved_at: null, ...fields,
});

describe("calendar periods", () => {
  it("spans the local week and day from midnights, across the spring change", () => {
    const wednesday = new Date("2024-03-06T15:00:00");
    expect(calendar_period("week", wednesday)).toMatchObject({ start: 1709528400, end: 1710129600 });
    // 2024-03-10 has 23 hours: its end is the next midnight, not 24 hours on.
    expect(calendar_period("day", new Date("2024-03-10T09:00:00"))).toMatchObject({ start: 1710046800, end: 1710129600 });
    expect(calendar_period("week", step_anchor("week", wednesday, -1)).start).toBe(1708923600);
    const days = week_days(calendar_period("week", wednesday).first);
    expect(days.map((d) => d.end - d.start)).toEqual([86400, 86400, 86400, 86400, 86400, 86400, 82800]);
  });

  it("saves an all-day event from its midnight to the next", () => {
    expect(all_day_span(1710086400)).toEqual({ start: 1710046800, end: 1710129600 });
  });

  it("keeps an item ending at midnight out of the day that begins there", () => {
    expect(touches({ start_at: 1710043200, end_at: 1710046800 }, 1710046800, 1710129600)).toBe(false);
    expect(touches({ start_at: 1710046800, end_at: null }, 1710046800, 1710129600)).toBe(true);
  });
});

describe("derived calendar items", () => {
  const start = 1709528400;
  const end = 1710129600;
  it("adds slots, deadlines and follow-ups of the period with ids apart from events", () => {
    const items = calendar_items(
      [],
      [
        task(1, { scheduled_start: start + 3600, due_at: start + 7200 }),
        task(2, { scheduled_start: start + 3600, due_at: start + 3600, status: "done" }),
        task(3, { due_at: end }),
      ],
      [waiting(5, { follow_up_at: start + 100, status: "resolved" }), waiting(6, { follow_up_at: start - 1 })],
      start,
      end,
    );
    expect(items.map((i) => [i.id, i.time_kind, i.all_day, i.completed, i.kind])).toEqual([
      [-3, "appointment", false, false, "work_block"],
      [-4, "deadline", true, false, "deadline"],
      [-6, "appointment", false, true, "work_block"],
      [-17, "followup", true, true, "other"],
    ]);
    expect(items[3]).toMatchObject({ waiting_id: 5, work_id: 4, location: null });
  });
});

import { describe, expect, it } from "vitest";
import { use_time_zone } from "./test_zone";
import { field_value, local_day_bounds, local_week_start, parse_field, seconds_of } from "./local_time";

// Day lengths follow the calendar: New York's spring-forward day has 23 hours.
describe("local days in New York", () => {
  use_time_zone("America/New_York");

  const cases: [string, string, number, number][] = [
    ["an ordinary day at 23:30", "2024-03-08T23:30:00", 1709874000, 1709960400],
    ["spring forward (23 h)", "2024-03-10T12:00:00", 1710046800, 1710129600],
    ["fall back (25 h)", "2024-11-03T12:00:00", 1730606400, 1730696400],
  ];
  it.each(cases)("%s", (_name, local, start, end) => {
    expect(local_day_bounds(new Date(local))).toEqual({ start, end });
  });

  it("starts the week on the Monday's midnight across the change", () => {
    expect(seconds_of(local_week_start(new Date("2024-03-10T12:00:00")))).toBe(1709528400);
  });

  it("reads field values as local time and refuses what is not a time", () => {
    expect(parse_field("2024-03-10T23:30")).toBe(1710127800);
    expect(parse_field("2024-03-10")).toBe(1710046800);
    expect(field_value(1710127800)).toBe("2024-03-10T23:30");
    for (const bad of ["", "tomorrow", "2024-02-30T10:00", "2024-13-01"]) expect(parse_field(bad)).toBeNull();
  });
});

import { describe, expect, it } from "vitest";
import { fill_percent, format_bytes } from "./storage_rules";

describe("storage section rules", () => {
  it("formats bytes in B, KB and MB only", () => {
    for (const [n, text] of [
      [0, "0 B"],
      [1023, "1023 B"],
      [1536, "1.5 KB"],
      [1048576, "1.0 MB"],
      [3221225472, "3072.0 MB"],
    ] as const) {
      expect(format_bytes(n)).toBe(text);
    }
  });

  it("never fills the bar beyond the limit", () => {
    expect(fill_percent(0, 100)).toBe(0);
    expect(fill_percent(50, 100)).toBe(50);
    expect(fill_percent(300, 100)).toBe(100);
  });
});

import { describe, expect, it } from "vitest";
import { use_time_zone } from "../../services/test_zone";
import { brief_highlights, brief_lines, brief_warning, brief_windows } from "./brief";

describe("brief lines", () => {
  it("reads a local summary: empty calendar and waiting lines stay out of the highlights only", () => {
    const content = [
      "• 过去进展：提交伦理材料", "• 当前推进：真实世界研究", "• 今日日程：无安排", "• 待办与逾期：逾期：报告",
      "• 等待与阻塞：无记录", "• 建议推进：任务：报告",
    ].join("\n");
    const lines = brief_lines(content);
    expect(lines).toHaveLength(6);
    expect(brief_highlights(lines)).toEqual(["过去进展：提交伦理材料", "当前推进：真实世界研究", "待办与逾期：逾期：报告"]);
    expect(brief_highlights(brief_lines("• Today's calendar: No fixed schedule\n• Waiting and blockers: None recorded"))).toEqual([]);
  });

  it("flattens Markdown to text and drops reference notes, so no markup or link survives", () => {
    const content = [
      "• **重点**：跟进李医生 (source_type: kol_note, entity_id: 4)",
      "· 查看 [说明](javascript:void) 与 <img src=x onerror=alert(1)>",
      "▪ 完成标题**",
      "‣ `代码` 保留 [source_3]",
    ].join("\n");
    expect(brief_lines(content)).toEqual([
      "重点：跟进李医生",
      "查看 说明 与 <img src=x onerror=alert(1)>",
      "完成标题",
      "代码 保留",
    ]);
  });
});

describe("brief notes", () => {
  const short = "AI 服务暂时不可用，本次已自动展示本地摘要。稍后重新生成即可。";
  it.each([
    ["AI 不可用，已使用本地摘要（API 错误: choices missing）", short],
    ["AI unavailable; local summary used (网络错误: x)", short],
    ["未配置 API Key，已使用本地摘要", "未配置 API Key，已使用本地摘要"],
    ["AI 返回的不是简报，已使用本地摘要", "AI 返回的不是简报，已使用本地摘要"],
    ["The AI's answer was not a brief; the local summary is used", "The AI's answer was not a brief; the local summary is used"],
    ["AI returned empty content; local summary used", "AI returned empty content; local summary used"],
    ["请核对", "请核对"],
  ])("%s", (warning, shown) => {
    expect(brief_warning(warning, short)).toBe(shown);
  });
  it("shows nothing without a note", () => expect(brief_warning(null, short)).toBeNull());
});

// Berlin moves its clocks on 2024-03-31 (23 h) and 2024-10-27 (25 h).
describe("brief windows across daylight-saving changes", () => {
  use_time_zone("Europe/Berlin");
  const midnight = (text: string) => Math.floor(new Date(`${text}T00:00:00`).getTime() / 1000);

  it.each([
    ["the day after spring forward", "2024-04-01T09:00:00", "2024-03-31", "2024-04-01", "2024-04-02"],
    ["the day after fall back", "2024-10-28T09:00:00", "2024-10-27", "2024-10-28", "2024-10-29"],
  ])("yesterday is the whole previous local day on %s", (_name, now, yesterday, today, tomorrow) => {
    const w = brief_windows("yesterday", new Date(now));
    expect(w).toEqual({ periodStart: midnight(yesterday), periodEnd: midnight(today), todayStart: midnight(today), todayEnd: midnight(tomorrow) });
  });

  it("the last 7 days start six local midnights back and end tomorrow", () => {
    const w = brief_windows("7d", new Date("2024-04-02T09:00:00"));
    expect(w?.periodStart).toBe(midnight("2024-03-27"));
    expect(w?.periodEnd).toBe(midnight("2024-04-03"));
  });

  it("a custom range runs from the first day's midnight to the last second of the end day", () => {
    const w = brief_windows("custom", new Date("2024-04-02T09:00:00"), "2024-03-30", "2024-03-31");
    expect(w?.periodStart).toBe(midnight("2024-03-30"));
    expect(w?.periodEnd).toBe(midnight("2024-04-01") - 1);
    for (const [start, end] of [["2024-04-02", "2024-04-01"], ["", "2024-04-01"], ["2024-02-30", "2024-03-01"]]) {
      expect(brief_windows("custom", new Date(), start, end)).toBeNull();
    }
  });
});

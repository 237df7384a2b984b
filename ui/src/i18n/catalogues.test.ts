import { describe, expect, it } from "vitest";
import { kind_label, status_label, translate, translate_runtime } from "../services/i18n";
import { en_US } from "./en-US";
import { zh_CN } from "./zh-CN";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("message catalogues", () => {
  it("hold the same keys with a text in both languages", () => {
    expect(Object.keys(en_US).sort()).toEqual(Object.keys(zh_CN).sort());
    for (const [key, text] of Object.entries(zh_CN)) {
      expect(text.trim(), key).not.toBe("");
      expect(en_US[key as keyof typeof zh_CN].trim(), key).not.toBe("");
    }
  });

  it("use the same placeholders in both languages", () => {
    for (const [key, text] of Object.entries(zh_CN)) {
      expect(placeholders(en_US[key as keyof typeof zh_CN]), key).toEqual(placeholders(text));
    }
  });

  it("give English texts for the English catalogue", () => {
    const han = /[\u4e00-\u9fff]/;
    const chinese = Object.entries(en_US).filter(([, text]) => han.test(text)).map(([key]) => key);
    expect(chinese).toEqual([]);
    expect(en_US["common.english"]).toBe("English");
    expect(zh_CN["common.english"]).toBe("English");
  });
});

describe("translate", () => {
  it("fills every occurrence of a placeholder", () => {
    expect(translate("common.noResults", { query: "x" }, "en-US")).toBe("No results for “x”");
    expect(translate("common.noResults", { query: " a b " }, "zh-CN")).toBe("没有找到与「 a b 」相关的结果");
    expect(translate("storage.cleanupDone", { deleted: 1, skipped: 0, failed: 2 }, "en-US")).toBe(
      "Cleanup complete: deleted 1, skipped 0, failed 2",
    );
  });

  it("falls back to Chinese for other languages and to the key when unknown", () => {
    expect(translate("nav.settings", {}, "fr-FR")).toBe("设置");
    expect(translate_runtime("no.such.key", {}, "en-US")).toBe("no.such.key");
  });

  it("picks the English word for one or for any other number", () => {
    const texts = (count: number) => [
      translate("kol.interactionCount", { count }, "en-US"),
      translate("today.arrangementsTodayNewSuggestions", { arrangements: count, pending: count + 1 }, "en-US"),
    ];
    expect(texts(1)).toEqual(["1 interaction", "1 arrangement today · 2 suggestions to review"]);
    expect(texts(0)).toEqual(["0 interactions", "0 arrangements today · 1 suggestion to review"]);
    expect(translate("kol.interactionCount", { count: 1 }, "zh-CN")).toBe("1 次交流");
  });

  it("leaves a placeholder without a parameter as written", () => {
    expect(translate("workspace.fileCount", {}, "en-US")).toBe("{count} files recorded");
  });
});

describe("status and kind labels", () => {
  const cases: [unknown, string][] = [
    [null, "—"],
    ["", "—"],
    ["archived", "已归档"],
    ["someday", "someday"],
  ];
  it.each(cases)("status %s", (value, expected) => {
    expect(status_label(value)).toBe(expected);
  });
  it("labels kinds", () => {
    expect(kind_label("kol_visit")).toBe("专家拜访");
    expect(kind_label("party")).toBe("party");
    expect(kind_label(undefined)).toBe("—");
  });
});

import { describe, expect, it } from "vitest";
import { known_codes } from "../services/codes";
import { zh_CN } from "./zh-CN";

// Every source of the page but the catalogues; a key only a test names is still dead to the user.
const SOURCES = import.meta.glob(["../**/*.{ts,tsx}", "!../i18n/zh-CN.ts", "!../i18n/en-US.ts", "!../**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

// Keys the page builds at run time: `prefix.${…}` templates and the prefixes handed to label_of.
function built_prefixes(source: string): string[] {
  const templates = [...source.matchAll(/`([\w.-]+\.)\$\{/g)].map((m) => m[1] ?? "");
  const labels = [...source.matchAll(/label_of\(\s*"([\w.-]+)"/g)].map((m) => `${m[1]}.`);
  return [...templates, ...labels];
}

function unnamed(keys: readonly string[], sources: readonly string[], table_keys: ReadonlySet<string>): string[] {
  const all = sources.join("\n");
  const prefixes = built_prefixes(all);
  const named = (key: string) =>
    table_keys.has(key) || ['"', "'", "`"].some((q) => all.includes(`${q}${key}${q}`)) || prefixes.some((p) => key.startsWith(p));
  return keys.filter((key) => !named(key));
}

describe("catalogue keys", () => {
  const none = new Set<string>();
  it.each<[string, string, ReadonlySet<string>, string[]]>([
    ["a quoted literal names it", 't("a.b")', none, []],
    ["a single-quoted literal names it", "t('a.b')", none, []],
    ["a template without a value names it", "t(`a.b`)", none, []],
    ["a template over its prefix names it", "t(`a.${x}`)", none, []],
    ["a prefix handed to label_of names it", 'label_of("a", v)', none, []],
    ["a code table names it", "", new Set(["a.b"]), []],
    ["a longer key does not", 't("a.bc")', none, ["a.b"]],
    ["a mention without quotes does not", "// a.b", none, ["a.b"]],
    ["a template over another prefix does not", "t(`a.c${x}`)", none, ["a.b"]],
  ])("%s", (_name, source, table, expected) => {
    expect(unnamed(["a.b"], [source], table)).toEqual(expected);
  });

  it("are each named somewhere in the page", () => {
    const table_keys = new Set(known_codes().map((c) => c.key));
    expect(unnamed(Object.keys(zh_CN), Object.values(SOURCES), table_keys)).toEqual([]);
  });
});

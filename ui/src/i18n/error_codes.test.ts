// Every code the back end can put on the wire has its text in both catalogues, and every
// `error.*` text belongs to a code the back end still raises. The codes are read from src/.
import { describe, expect, it } from "vitest";
import { en_US } from "./en-US";
import { zh_CN } from "./zh-CN";

const read = import.meta.glob("../../../src/**/*.{cpp,hpp}", { query: "?raw", import: "default", eager: true });
// Comments may name a code without raising it.
const files = Object.entries(read).map(([path, text]) => ({ path, text: String(text).replace(/\/\/.*$/gm, "") }));

// The failure types that carry a code as their first argument: Refusal, and every class
// derived from a coded one, except the command's and the backup's errors, whose first
// argument is their text (the backup's carries the code "backup.failed").
function coded_types(): Set<string> {
  const types = new Set(["Refusal", "CodedError"]);
  for (const { text } of files) {
    for (const m of text.matchAll(/class (\w+) : public (?:CodedError|Refusal)\b/g)) types.add(m[1] ?? "");
  }
  types.delete("CommandError");
  types.delete("BackupError");
  return types;
}

function collected_codes(): Map<string, string> {
  const codes = new Map<string, string>();
  const types = [...coded_types()].join("|");
  const raised = new RegExp(`\\b(?:${types})\\(\\s*"([^"]+)"`, "g");
  for (const { path, text } of files) {
    for (const m of text.matchAll(raised)) codes.set(m[1] ?? "", path);
    for (const m of text.matchAll(/inline constexpr std::string_view \w+ = "(SYNC_\w+)";/g)) codes.set(m[1] ?? "", path);
    if (path.endsWith("db/error.cpp")) {
      for (const m of text.matchAll(/"(db\.[a-z_]+)"/g)) codes.set(m[1] ?? "", path);
    }
  }
  return codes;
}

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
const catalogue_codes = (catalogue: Record<string, string>) =>
  Object.keys(catalogue).filter((key) => key.startsWith("error.")).map((key) => key.slice("error.".length)).sort();

describe("failure codes", () => {
  const codes = collected_codes();

  it("are found in the back end's sources", () => {
    for (const code of ["db.busy", "SYNC_NOT_CONNECTED", "AI_OUTPUT_FORMAT_INVALID", "jobs.limit_reached"]) {
      expect(codes.has(code), code).toBe(true);
    }
  });

  it("each have a text in both catalogues with the same placeholders", () => {
    const zh: Record<string, string> = zh_CN;
    const en: Record<string, string> = en_US;
    const without = [...codes.keys()].filter((code) => !(`error.${code}` in zh) || !(`error.${code}` in en));
    expect(without.map((code) => `${code} (${codes.get(code)})`)).toEqual([]);
    for (const code of codes.keys()) {
      expect(placeholders(en[`error.${code}`] ?? ""), code).toEqual(placeholders(zh[`error.${code}`] ?? ""));
    }
  });

  it("name no text in the catalogues that nothing raises", () => {
    for (const catalogue of [zh_CN, en_US]) {
      expect(catalogue_codes(catalogue).filter((code) => !codes.has(code))).toEqual([]);
    }
  });
});

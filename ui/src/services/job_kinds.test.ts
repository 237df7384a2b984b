import { describe, expect, it } from "vitest";
import { job_kinds_of } from "../../job_table";
import job_request from "../../../src/jobs/job_request.cpp?raw";
import job_request_header from "../../../src/jobs/job_request.hpp?raw";
import job_table from "../../../src/commands/job_table.cpp?raw";
import { code_label } from "./codes";
import { translate } from "./i18n";
import { JOB_KIND_NAMES } from "./job_kinds";

describe("job kinds of the page", () => {
  it("are the back end's kinds: one per kind it declares and runs, in its order", () => {
    expect(JOB_KIND_NAMES).toEqual(job_kinds_of(job_request));
    const count = Number(/job_kind_count = (\d+);/.exec(job_request_header)?.[1]);
    const declared = /enum class JobKind \{([^}]*)\}/.exec(job_request_header)?.[1]?.match(/\w+/g) ?? [];
    const records = [...job_request.matchAll(/^\s*\{"[a-z_]+", "([A-Za-z]+)",/gm)].map((row) => row[1]);
    const run = [...job_table.matchAll(/\{JobKind::(\w+),/g)].map((row) => row[1]);
    expect(JOB_KIND_NAMES).toHaveLength(count);
    expect(records).toEqual(declared);
    expect(run).toEqual(declared);
  });

  it("each have a label of their own in both languages", () => {
    for (const lang of ["zh-CN", "en-US"]) {
      const unknown = translate("code.unknown.job", {}, lang);
      const unlabelled = JOB_KIND_NAMES.filter((kind) => code_label("job_kind", kind, lang) === unknown);
      expect(unlabelled, lang).toEqual([]);
    }
  });
});

describe("reading the job table", () => {
  const table = (rows: string) => `constexpr std::array<KindSpec, job_kind_count> kinds{{\n${rows}\n}};\n`;

  it.each([
    ["one row per kind", table('    {"ask_workbench", "AskWorkbench", {{{"turnId", I, true}}}, 1},\n    {"generate_brief", "GenerateBrief",\n     {{{"date", T, true}}},\n     1},'), ["ask_workbench", "generate_brief"]],
    ["rows of other tables left out", `${table('    {"retry_report", "RetryReport", {{{"reportId", I, true}}}, 1},')}const x[] = {\n    {"not_a_kind", "NotAKind", 1},\n};`, ["retry_report"]],
  ])("finds %s", (_name, source, kinds) => {
    expect(job_kinds_of(source)).toEqual(kinds);
  });

  it.each([
    ["no table", "int x = 1;"],
    ["a table without rows", table("")],
  ])("fails the build on %s", (_name, source) => {
    expect(() => job_kinds_of(source)).toThrow("no job kinds");
  });
});

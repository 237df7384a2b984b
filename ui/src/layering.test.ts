import { describe, expect, it } from "vitest";

// Every module of the page as written, by its path under src/.
const SOURCES: Record<string, string> = Object.fromEntries(
  Object.entries(import.meta.glob(["./**/*.ts", "./**/*.tsx"], { query: "?raw", import: "default", eager: true }))
    .map(([path, text]) => [path.slice(2), text as string]),
);

// Lowest first: a file imports from its own layer and the ones before it. api/ and services/
// share a layer: the typed calls sit on the plain call, and the page's state reads through
// them; the cycle rule below keeps the two apart file by file.
const LAYERS: readonly (readonly string[])[] = [["i18n"], ["services", "api"], ["components"], ["views"], ["shell"]];
// What api/ may use of services/: the call itself and the job runner.
const CALL_ENTRIES: ReadonlySet<string> = new Set(["services/call.ts", "services/commands.ts", "services/jobs.ts"]);

interface Edge {
  from: string;
  line: number;
  to: string;
}

const IMPORT =
  /^\s*(?:import|export)\b[^"'`;]*?\bfrom\s*["']([^"']+)["']|^\s*import\s*["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/;

// "a/b/../c" → "a/c"; null when it climbs out of src/.
function normal(path: string): string | null {
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "..") {
      if (parts.pop() === undefined) return null;
    } else if (part !== "." && part !== "") parts.push(part);
  }
  return parts.join("/");
}

function resolve_module(from: string, spec: string): string | null {
  const base = normal(`${from.slice(0, from.lastIndexOf("/") + 1)}${spec}`);
  if (base === null) return null;
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((path) => path in SOURCES) ?? null;
}

// A statement spread over lines is joined up to its closing quote, so that `from` is found.
function import_edges(source: string): { spec: string; line: number }[] {
  const lines = source.split("\n");
  const found: { spec: string; line: number }[] = [];
  for (let i = 0; i < lines.length; i++) {
    let text = lines[i] ?? "";
    let end = i;
    if (/^\s*(?:import|export)\s+(?:type\s+)?\{[^}]*$/.test(text)) {
      while (end + 1 < lines.length && !/\}/.test(lines[end] ?? "")) text += ` ${lines[++end]}`;
      if (!/["'];?\s*$/.test(text)) text += ` ${lines[++end] ?? ""}`;
    }
    const match = IMPORT.exec(text);
    const spec = match?.[1] ?? match?.[2] ?? match?.[3];
    if (spec?.startsWith(".")) found.push({ spec, line: i + 1 });
    i = end;
  }
  return found;
}

function edges_of(sources: Record<string, string>): Edge[] {
  return Object.entries(sources).flatMap(([path, source]) =>
    import_edges(source).flatMap(({ spec, line }) => {
      const to = resolve_module(path, spec);
      return to ? [{ from: path, line, to }] : [];
    }),
  );
}

const folder_of = (file: string) => (file.includes("/") ? file.split("/")[0] ?? "" : "");
const layer_of = (file: string) => LAYERS.findIndex((layer) => layer.includes(folder_of(file)));
// The view a file belongs to: views/<id>/…; the registry and shared types at views/ are no view's.
const view_of = (file: string) => /^views\/([^/]+)\//.exec(file)?.[1] ?? null;

function broken_rules(edges: readonly Edge[]): string[] {
  const broken: string[] = [];
  for (const edge of edges) {
    const at = `${edge.from}:${edge.line} imports ${edge.to}`;
    const [own, target] = [folder_of(edge.from), folder_of(edge.to)];
    if (own === "") continue; // main.tsx and page.tsx compose the page
    const test = /\.test\.tsx?$/.test(edge.from); // a test may drive its module through the layers above it
    if (layer_of(edge.from) < 0) broken.push(`${at}: ${own}/ is not in the layer list`);
    else if (target !== "" && layer_of(edge.to) < 0) broken.push(`${at}: ${target}/ is not in the layer list`);
    else if (!test && (target === "" || layer_of(edge.to) > layer_of(edge.from))) broken.push(`${at}: ${target || "the page root"} comes later in the layer order`);
    else if (own === "api" && target === "services" && !CALL_ENTRIES.has(edge.to)) broken.push(`${at}: api/ uses only the call and the job runner of services/`);
    else if (view_of(edge.from) && view_of(edge.to) && view_of(edge.from) !== view_of(edge.to)) broken.push(`${at}: a view imports no other view's files`);
  }
  return broken;
}

// Every edge that lies on a cycle, by strongly connected components (type-only imports included).
function cycle_edges(edges: readonly Edge[]): string[] {
  const next = new Map<string, string[]>();
  for (const edge of edges) next.set(edge.from, [...(next.get(edge.from) ?? []), edge.to]);
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const component = new Map<string, number>();
  const stack: string[] = [];
  let counter = 0;
  const visit = (node: string): void => {
    index.set(node, counter);
    low.set(node, counter++);
    stack.push(node);
    for (const to of next.get(node) ?? []) {
      if (!index.has(to)) {
        visit(to);
        low.set(node, Math.min(low.get(node)!, low.get(to)!));
      } else if (!component.has(to)) low.set(node, Math.min(low.get(node)!, index.get(to)!));
    }
    if (low.get(node) !== index.get(node)) return;
    for (;;) {
      const top = stack.pop()!;
      component.set(top, index.get(node)!);
      if (top === node) break;
    }
  };
  for (const node of next.keys()) if (!index.has(node)) visit(node);
  return edges
    .filter((edge) => component.get(edge.from) === component.get(edge.to))
    .map((edge) => `${edge.from}:${edge.line} imports ${edge.to}: the two are on an import cycle`);
}

describe("import rule of the page's source", () => {
  const edges = edges_of(SOURCES);

  it("keeps every import in layer order, and each view to its own files", () => {
    expect(broken_rules(edges)).toEqual([]);
  });

  it("has no import cycle, type-only imports included", () => {
    expect(cycle_edges(edges)).toEqual([]);
  });
});

describe("import rule checks", () => {
  const edge = (from: string, to: string): Edge => ({ from, line: 3, to });

  it.each([
    ["a component reaching up to the shell", edge("components/A.tsx", "shell/events.ts"), "comes later in the layer order"],
    ["a service reaching up to a view", edge("services/x.ts", "views/qa/QaView.tsx"), "comes later in the layer order"],
    ["a view importing another view", edge("views/qa/QaHeader.tsx", "views/settings/routes/route_rules.ts"), "no other view's files"],
    ["api/ reading page state", edge("api/ai.ts", "services/toast.ts"), "only the call and the job runner"],
    ["a folder outside the list", edge("lib/x.ts", "services/call.ts"), "lib/ is not in the layer list"],
    ["a module importing the page root", edge("shell/Shell.tsx", "page.tsx"), "the page root comes later"],
    ["a view's test importing another view", edge("views/qa/qa.test.ts", "views/kol/KolView.tsx"), "no other view's files"],
  ])("names %s", (_name, broken, rule) => {
    const [found] = broken_rules([broken]);
    expect(found).toContain(`${broken.from}:3 imports ${broken.to}`);
    expect(found).toContain(rule);
  });

  it.each([
    ["a view using its own files, shared types and lower layers", ["views/qa/QaView.tsx", "views/qa/use_qa_send.ts"], ["views/qa/QaView.tsx", "views/types.ts"], ["views/qa/QaView.tsx", "components/Button.tsx"]],
    ["the registry loading a view, the shell its registry", ["views/index.ts", "views/qa/QaView.tsx"], ["shell/Shell.tsx", "views/index.ts"], ["page.tsx", "shell/Shell.tsx"]],
    ["a catalogue's test using the language service", ["i18n/catalogues.test.ts", "services/i18n.ts"]],
  ])("lets pass %s", (_name, ...pairs) => {
    expect(broken_rules(pairs.map(([from, to]) => edge(from!, to!)))).toEqual([]);
  });

  it("names each edge of a cycle and no edge off it", () => {
    const edges = [edge("api/a.ts", "services/b.ts"), edge("services/b.ts", "services/c.ts"), edge("services/c.ts", "api/a.ts"), edge("services/c.ts", "services/d.ts"), edge("views/x/e.ts", "views/x/e.ts")];
    expect(cycle_edges(edges).map((text) => text.split(": ")[0])).toEqual([
      "api/a.ts:3 imports services/b.ts", "services/b.ts:3 imports services/c.ts", "services/c.ts:3 imports api/a.ts", "views/x/e.ts:3 imports views/x/e.ts",
    ]);
  });

  it("reads single, multi-line, side-effect, re-export and dynamic imports", () => {
    const source = [
      'import { a } from "./a";',
      "import {",
      "  b,",
      "  type C,",
      '} from "../b";',
      'import type { D } from "./d";',
      'import "./styles.css";',
      'export { e } from "./e";',
      'export * from "./f";',
      'const g = () => import("./g").then((m) => m.g);',
      'import { useState } from "react";',
      '// "./not" in a comment',
    ].join("\n");
    expect(import_edges(source)).toEqual([
      { spec: "./a", line: 1 }, { spec: "../b", line: 2 }, { spec: "./d", line: 6 }, { spec: "./styles.css", line: 7 },
      { spec: "./e", line: 8 }, { spec: "./f", line: 9 }, { spec: "./g", line: 10 },
    ]);
  });
});

// How a cited source reads on the page. The model is shown lines the program builds
// ("- #2 提交伦理申请 [next] · 项目 #1 · 时间戳 1797681600：…") and quotes them as they are;
// a reader gets the same line with records by title, codes in words and times as dates.
import { code_label, codes_of } from "../services/codes";
import { translate } from "../services/i18n";
import { full_time_text } from "../services/local_time";
import type { EvidencePack, EvidenceSource } from "./evidence";

/** A project's title by its id, when it is known. */
export type ProjectTitle = (id: number) => string | undefined;

const STATUSES = new Set(codes_of("status"));
const ITEM = /-?\s*#(\d+) (.+?) \[([\w-]+)\] · (项目 #(\d+)|临时事务) · 时间戳 (\d+)/g;
const WORK = /-?\s*项目 #(\d+) (.+?) \[([\w-]+)\]/g;
const INBOX = /-?\s*收件箱 #\d+ /g;
const PROJECT = /项目 #(\d+)/g;
const STAMP = /时间戳 (\d{9,11})/g;

/** Whether the citations name a project by its id, which only the list of projects turns into a title. */
export function names_projects(citations: readonly { source_id: string; quote: string }[], pack: EvidencePack | null | undefined): boolean {
  return citations.some((c) => /项目 #\d/.test(c.quote) || /^cognition:/.test(c.source_id)
    || pack?.sources.some((s) => s.id === c.source_id && s.kind === "cognition" && /^work-\d+$/.test(s.title ?? "")) === true);
}

// The titles of the projects the pack itself holds.
export function pack_projects(pack: EvidencePack | null | undefined): Map<number, string> {
  const titles = new Map<number, string>();
  for (const source of pack?.sources ?? []) {
    if (source.kind === "work" && typeof source.entity_id === "number" && source.title) titles.set(source.entity_id, source.title);
  }
  return titles;
}

function state_label(code: string, lang: string): string {
  return STATUSES.has(code) ? code_label("status", code, lang) : code_label("event_kind", code, lang);
}

function project(id: string, title: ProjectTitle, lang: string): string {
  const found = title(Number(id));
  return found ? translate("common.quoted", { text: found }, lang) : translate("evidence.someProject", {}, lang);
}

const aside = (code: string, lang: string) => translate("common.aside", { text: state_label(code, lang) }, lang);
const date = (seconds: string) => (Number(seconds) > 0 ? full_time_text(Number(seconds)) : "");

/** A quoted line of the program's own making as a reader wants it; any other text as it is. */
export function readable_quote(quote: string, title: ProjectTitle, lang: string): string {
  return quote
    .replace(ITEM, (_all, _id, name: string, code: string, _owner: string, work: string | undefined, stamp: string) => {
      const where = work ? project(work, title, lang) : translate("evidence.noProject", {}, lang);
      return [`${name}${aside(code, lang)}`, where, date(stamp)].filter(Boolean).join(" · ");
    })
    .replace(WORK, (_all, _id, name: string, code: string) => `${translate("code.source.work", {}, lang)}${translate("common.quoted", { text: name }, lang)}${aside(code, lang)}`)
    .replace(INBOX, `${translate("code.source.inbox", {}, lang)}${translate("common.colon", {}, lang)}`)
    .replace(PROJECT, (_all, id: string) => project(id, title, lang))
    .replace(STAMP, (_all, stamp: string) => date(stamp));
}

/** A source's title for the reader: a working overview by what it covers, not by its storage key. */
export function source_title(source: EvidenceSource | undefined, title: ProjectTitle, lang: string): string | undefined {
  if (!source?.title) return undefined;
  if (source.kind !== "cognition") return source.title;
  if (source.title === "global") return translate("evidence.overviewAll", {}, lang);
  const work = /^work-(\d+)$/.exec(source.title);
  if (work) return project(work[1]!, title, lang);
  if (/^workspace-\d+$/.test(source.title)) return translate("evidence.overviewFolder", {}, lang);
  return source.title;
}

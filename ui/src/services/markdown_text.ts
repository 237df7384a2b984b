// Markdown as plain text: model texts and digests reach the page only as text, so
// their structure is kept as line breaks and prefixes, never as markup.

const LINKED_SCHEME = /^(https?|mailto):/i;

// Inline: images by their alternative text, links by their text (plus the address
// when it is a web or mail address other than the text), code and emphasis bare.
export function inline_text(source: string): string {
  let out = "";
  let i = 0;
  while (i < source.length) {
    const rest = source.slice(i);
    const image = /^!\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/.exec(rest);
    if (image) {
      out += (image[1] ?? "");
      i += (image[0] ?? "").length;
      continue;
    }
    const link = /^\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/.exec(rest);
    if (link) {
      const text = inline_text((link[1] ?? ""));
      const address = (link[2] ?? "");
      out += LINKED_SCHEME.test(address) && address !== text ? `${text}（${address}）` : text;
      i += (link[0] ?? "").length;
      continue;
    }
    const auto = /^<((?:https?|mailto):[^>\s]+)>/i.exec(rest);
    if (auto) {
      out += (auto[1] ?? "");
      i += (auto[0] ?? "").length;
      continue;
    }
    const code = /^(`+)([\s\S]*?[^`])\1(?!`)/.exec(rest);
    if (code) {
      out += (code[2] ?? "").replace(/^ (.*) $/, "$1");
      i += (code[0] ?? "").length;
      continue;
    }
    const strong = /^(\*\*|__|~~)(?=\S)([\s\S]*?\S)\1/.exec(rest);
    if (strong) {
      out += inline_text((strong[2] ?? ""));
      i += (strong[0] ?? "").length;
      continue;
    }
    const emphasis = /^([*_])(?=\S)([\s\S]*?\S)\1/.exec(rest);
    if (emphasis) {
      out += inline_text((emphasis[2] ?? ""));
      i += (emphasis[0] ?? "").length;
      continue;
    }
    if (rest.startsWith("\\") && rest.length > 1 && /[!-/:-@[-`{-~]/.test(rest.charAt(1))) {
      out += rest.charAt(1);
      i += 2;
      continue;
    }
    if (/^( {2,}|\\)\n/.test(rest)) {
      out += "\n";
      i += rest.indexOf("\n") + 1;
      continue;
    }
    out += rest.charAt(0);
    i += 1;
  }
  return out;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING = /^ {0,3}(#{1,6})(?:\s+(.*?))?(?:\s+#+)?\s*$/;
const BREAK = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const ITEM = /^( {0,3})([-*+]|(\d{1,9})[.)])(\s+|$)(.*)$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const TABLE_RULE = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function table_cells(line: string): string[] {
  const trimmed = line.trim().replace(/^\|/, "").replace(/\|$/, "");
  return trimmed.split(/(?<!\\)\|/).map((cell) => inline_text(cell.trim().replace(/\\\|/g, "|")));
}

function block_text(lines: string[]): string {
  let out = "";
  let i = 0;
  while (i < lines.length) {
    const line = lines[i] ?? "";
    if (line.trim() === "") {
      out += "\n";
      while (i < lines.length && (lines[i] ?? "").trim() === "") i += 1;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const body: string[] = [];
      i += 1;
      while (i < lines.length && !(lines[i] ?? "").trim().startsWith((fence[1] ?? ""))) body.push((lines[i++] ?? ""));
      i += 1;
      out += body.join("\n") + "\n";
      continue;
    }
    if (/^( {4}|\t)/.test(line)) {
      const body: string[] = [];
      while (i < lines.length && (/^( {4}|\t)/.test((lines[i] ?? "")) || (lines[i] ?? "").trim() === "")) {
        body.push((lines[i++] ?? "").replace(/^( {4}|\t)/, ""));
      }
      while (body.length && (body[body.length - 1] ?? "").trim() === "") body.pop();
      out += body.join("\n") + "\n";
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      out += inline_text(heading[2] ?? "") + "\n\n";
      i += 1;
      // The heading's own line feeds take the blank lines after it.
      while (i < lines.length && (lines[i] ?? "").trim() === "") i += 1;
      continue;
    }
    if (BREAK.test(line)) {
      out += "\n";
      i += 1;
      continue;
    }
    if (QUOTE.test(line)) {
      const body: string[] = [];
      while (i < lines.length && QUOTE.test((lines[i] ?? ""))) body.push((QUOTE.exec(lines[i++] ?? "")?.[1] ?? ""));
      out += block_text(body);
      continue;
    }
    if (ITEM.test(line)) {
      const first = ITEM.exec(line)!;
      const ordered = first[3] !== undefined;
      const start = ordered ? Number(first[3]) : 1;
      const items: string[][] = [];
      while (i < lines.length) {
        const item = ITEM.exec((lines[i] ?? ""));
        if (item && (item[3] !== undefined) === ordered) {
          items.push([(item[5] ?? "")]);
          i += 1;
        } else if (items.length && (lines[i] ?? "").trim() !== "" && /^\s/.test((lines[i] ?? ""))) {
          items[items.length - 1]!.push((lines[i++] ?? "").trim());
        } else if (items.length && (lines[i] ?? "").trim() !== "" && !ITEM.test((lines[i] ?? "")) && !HEADING.test((lines[i] ?? ""))) {
          items[items.length - 1]!.push((lines[i++] ?? ""));
        } else {
          break;
        }
      }
      const rendered = items.map((parts, index) => {
        let content = parts.join("\n");
        let prefix = ordered ? `${start + index}. ` : "• ";
        const task = /^\[([ xX])\]\s+/.exec(content);
        if (task) {
          prefix = (task[1] ?? "") === " " ? "☐ " : "☑ ";
          content = content.slice((task[0] ?? "").length);
        }
        return prefix + block_text(content.split("\n")).trim();
      });
      out += rendered.join("\n") + "\n";
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && TABLE_RULE.test((lines[i + 1] ?? "")) && (lines[i + 1] ?? "").includes("-")) {
      const rows = [table_cells(line)];
      i += 2;
      while (i < lines.length && (lines[i] ?? "").trim() !== "" && (lines[i] ?? "").includes("|")) rows.push(table_cells((lines[i++] ?? "")));
      out += rows.map((cells) => cells.join(" · ")).join("\n") + "\n";
      continue;
    }
    const paragraph: string[] = [];
    while (
      i < lines.length &&
      (lines[i] ?? "").trim() !== "" &&
      !(paragraph.length && (FENCE.test((lines[i] ?? "")) || HEADING.test((lines[i] ?? "")) || QUOTE.test((lines[i] ?? "")) || BREAK.test((lines[i] ?? ""))))
    ) {
      paragraph.push((lines[i++] ?? ""));
    }
    out += inline_text(paragraph.map((p) => p.replace(/^ {0,3}/, "")).join("\n")) + "\n";
  }
  return out;
}

export function markdown_to_text(markdown: string): string {
  if (!markdown) return "";
  return block_text(markdown.replace(/\r\n?/g, "\n").split("\n")).trim();
}

// Markdown as plain text: model texts and digests reach the page only as text, so their structure
// is kept as line breaks and prefixes, never as markup. marked's lexer reads the Markdown (GitHub's
// dialect, CommonMark's rules for emphasis: `completed_at` keeps its underscore); this file only
// writes its tokens back as text.
import { Lexer, type Token, type Tokens } from "marked";

const LINKED_SCHEME = /^(https?|mailto):/i;

function link_text(link: Tokens.Link): string {
  const text = inline_text(link.tokens ?? []);
  // A bare address the dialect turned into a link reads as it was written.
  if (link.raw === link.text) return link.raw;
  return LINKED_SCHEME.test(link.href) && link.href !== text ? `${text}（${link.href}）` : text;
}

function inline_text(tokens: readonly Token[]): string {
  let out = "";
  for (const token of tokens) {
    switch (token.type) {
      case "link":
        out += link_text(token as Tokens.Link);
        break;
      case "image":
        out += (token as Tokens.Image).text;
        break;
      case "br":
        out += "\n";
        break;
      case "codespan":
      case "escape":
        out += (token as Tokens.Codespan).text;
        break;
      case "html":
        out += token.raw;
        break;
      default: {
        const nested = (token as { tokens?: Token[] }).tokens;
        out += nested ? inline_text(nested) : ((token as { text?: string }).text ?? token.raw);
      }
    }
  }
  return out;
}

function list_text(list: Tokens.List): string {
  const start = typeof list.start === "number" ? list.start : 1;
  const lines = list.items.map((item, index) => {
    const content = item.tokens.filter((token) => token.type !== "checkbox");
    const prefix = item.task ? (item.checked ? "☑ " : "☐ ") : list.ordered ? `${start + index}. ` : "• ";
    return prefix + block_text(content).trim();
  });
  return lines.join("\n") + "\n";
}

function table_text(table: Tokens.Table): string {
  const row = (cells: Tokens.TableCell[]) => cells.map((cell) => inline_text(cell.tokens).trim()).join(" · ");
  return [row(table.header), ...table.rows.map(row)].join("\n") + "\n";
}

function block_text(tokens: readonly Token[]): string {
  let out = "";
  for (const token of tokens) {
    switch (token.type) {
      case "heading":
        out += inline_text((token as Tokens.Heading).tokens) + "\n\n";
        break;
      case "paragraph":
        out += inline_text((token as Tokens.Paragraph).tokens) + "\n";
        break;
      case "text": {
        const text = token as Tokens.Text;
        out += (text.tokens ? inline_text(text.tokens) : text.text) + "\n";
        break;
      }
      case "code":
        out += (token as Tokens.Code).text + "\n";
        break;
      case "list":
        out += list_text(token as Tokens.List);
        break;
      case "table":
        out += table_text(token as Tokens.Table);
        break;
      case "blockquote":
        out += block_text((token as Tokens.Blockquote).tokens);
        break;
      case "hr":
      case "space":
        // One blank line between blocks at most; a heading already ends in one.
        if (!out.endsWith("\n\n")) out += "\n";
        break;
      case "html":
        out += token.raw.replace(/\n+$/, "") + "\n";
        break;
      case "def":
        break;
      default:
        out += token.raw;
    }
  }
  return out;
}

export function markdown_to_text(markdown: string): string {
  if (!markdown) return "";
  return block_text(Lexer.lex(markdown.replace(/\r\n?/g, "\n"), { gfm: true })).trim();
}

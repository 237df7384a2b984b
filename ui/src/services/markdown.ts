// Markdown as the plain text a reader would type: markers go, the words stay.
export function markdown_to_text(markdown: string): string {
  const lines = markdown.replace(/\r\n?/g, "\n").split("\n");
  const out: string[] = [];
  for (const line of lines) {
    if (/^\s*(```|~~~)/.test(line)) continue;
    if (/^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/.test(line)) continue;
    let text = line
      .replace(/^\s{0,3}#{1,6}\s+/, "")
      .replace(/^\s{0,3}>\s?/, "")
      .replace(/^(\s*)[*+-]\s+\[[ xX]\]\s+/, "$1")
      .replace(/^(\s*)[*+]\s+/, "$1- ");
    if (/^\s*\|.*\|\s*$/.test(text)) {
      text = text.trim().slice(1, -1).split("|").map((cell) => cell.trim()).join("\t");
    }
    text = text
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
      .replace(/\[([^\]]+)\]\([^)]*\)/g, "$1")
      .replace(/`([^`]+)`/g, "$1")
      .replace(/(\*\*|__)(?=\S)(.+?)(?<=\S)\1/g, "$2")
      .replace(/(^|[^*\w])\*(?=\S)([^*]+?)(?<=\S)\*(?!\*)/g, "$1$2")
      .replace(/(^|[^_\w])_(?=\S)([^_]+?)(?<=\S)_(?![_\w])/g, "$1$2")
      .replace(/~~(?=\S)(.+?)(?<=\S)~~/g, "$1");
    out.push(text);
  }
  return out.join("\n");
}

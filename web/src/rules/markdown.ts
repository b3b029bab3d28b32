// The Markdown of assistant replies as HTML for the chat page: paragraphs,
// headings, lists, quotes, fenced code, tables, emphasis, inline code and
// http(s) links. Every character of the source is escaped before any tag is
// added, so HTML in a reply shows as text and never reaches the page.

const kEscapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => kEscapes[c]);
}

// Inline forms over one escaped line. Code spans are cut out first so that
// nothing inside them is read as emphasis or a link.
function inline(escaped: string): string {
  const codes: string[] = [];
  let s = escaped.replace(/`([^`]+)`/g, (_m, code: string) => {
    codes.push(code);
    return `\u0000${codes.length - 1}\u0000`;
  });
  s = s.replace(/\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g, (_m, label: string, href: string) => {
    return `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`;
  });
  s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>').replace(/__([^_]+)__/g, '<strong>$1</strong>');
  s = s.replace(/(^|[^*])\*([^*\s][^*]*)\*/g, '$1<em>$2</em>');
  s = s.replace(/~~([^~]+)~~/g, '<del>$1</del>');
  return s.replace(/\u0000(\d+)\u0000/g, (_m, i: string) => `<code>${codes[Number(i)]}</code>`);
}

const kFence = /^\s*(```|~~~)/;
const kHeading = /^(#{1,6})\s+(.*)$/;
const kBullet = /^\s*[-*+]\s+(.*)$/;
const kNumbered = /^\s*\d+[.)]\s+(.*)$/;
const kQuote = /^\s*&gt;\s?(.*)$/;
const kRule = /^\s*([-*_])(\s*\1){2,}\s*$/;
const kTableRow = /^\s*\|.*\|\s*$/;
const kTableRule = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;

const cells = (row: string) =>
  row
    .trim()
    .replace(/^\||\|$/g, '')
    .split('|')
    .map((c) => inline(c.trim()));

export function renderMarkdown(source: string): string {
  const lines = escapeHtml(source.replace(/\r\n?/g, '\n')).split('\n');
  const out: string[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (kFence.test(line)) {
      const body: string[] = [];
      i += 1;
      while (i < lines.length && !kFence.test(lines[i])) body.push(lines[i++]);
      i += 1;
      out.push(`<pre><code>${body.join('\n')}</code></pre>`);
      continue;
    }
    if (!line.trim()) {
      i += 1;
      continue;
    }
    const heading = kHeading.exec(line);
    if (heading) {
      const level = Math.min(6, heading[1].length + 2);
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
      i += 1;
      continue;
    }
    if (kRule.test(line)) {
      out.push('<hr>');
      i += 1;
      continue;
    }
    if (kTableRow.test(line) && i + 1 < lines.length && kTableRule.test(lines[i + 1])) {
      const head = cells(line).map((c) => `<th>${c}</th>`).join('');
      const rows: string[] = [];
      i += 2;
      while (i < lines.length && kTableRow.test(lines[i])) {
        rows.push(`<tr>${cells(lines[i++]).map((c) => `<td>${c}</td>`).join('')}</tr>`);
      }
      out.push(`<table><thead><tr>${head}</tr></thead><tbody>${rows.join('')}</tbody></table>`);
      continue;
    }
    const list = kBullet.test(line) ? { form: kBullet, tag: 'ul' } : kNumbered.test(line) ? { form: kNumbered, tag: 'ol' } : null;
    if (list) {
      const items: string[] = [];
      while (i < lines.length && list.form.test(lines[i])) items.push(`<li>${inline(list.form.exec(lines[i++])![1])}</li>`);
      out.push(`<${list.tag}>${items.join('')}</${list.tag}>`);
      continue;
    }
    if (kQuote.test(line)) {
      const body: string[] = [];
      while (i < lines.length && kQuote.test(lines[i])) body.push(inline(kQuote.exec(lines[i++])![1]));
      out.push(`<blockquote>${body.join('<br>')}</blockquote>`);
      continue;
    }
    const para: string[] = [];
    while (
      i < lines.length &&
      lines[i].trim() &&
      !kFence.test(lines[i]) &&
      !kHeading.test(lines[i]) &&
      !kBullet.test(lines[i]) &&
      !kNumbered.test(lines[i]) &&
      !kQuote.test(lines[i]) &&
      !(kTableRow.test(lines[i]) && i + 1 < lines.length && kTableRule.test(lines[i + 1]))
    ) {
      para.push(inline(lines[i++]));
    }
    if (para.length) out.push(`<p>${para.join('<br>')}</p>`);
    else i += 1;
  }
  return out.join('');
}

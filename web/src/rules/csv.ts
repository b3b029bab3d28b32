// The tag table's CSV as the export writes it, read back in the browser so that
// an import can show what it would change before it is sent.

export function parseCsv(text: string): string[][] {
  const src = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < src.length; i++) {
    const c = src[i];
    if (quoted) {
      if (c === '"') {
        if (src[i + 1] === '"') {
          cell += '"';
          i++;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      row.push(cell);
      cell = '';
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && src[i + 1] === '\n') i++;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = '';
    } else {
      cell += c;
    }
  }
  if (cell !== '' || row.length > 0) {
    row.push(cell);
    rows.push(row);
  }
  return rows.filter((r) => r.some((c) => c.trim() !== ''));
}

export interface CsvTable {
  header: string[];
  rows: Map<string, Record<string, string>>; // by the first column, the tag name
  duplicates: string[];
}

export function csvTable(text: string): CsvTable {
  return sheetsTable([parseCsv(text)]);
}

// Sheets of rows, each with its own header row, as one table: the headers
// joined in order of first use, a name found twice (in any sheet) a duplicate.
export function sheetsTable(sheets: string[][][]): CsvTable {
  const names: string[] = [];
  const rows = new Map<string, Record<string, string>>();
  const duplicates: string[] = [];
  for (const [header = [], ...body] of sheets) {
    const heads = header.map((h) => h.trim());
    for (const h of heads) if (!names.includes(h)) names.push(h);
    for (const r of body) {
      const name = (r[0] ?? '').trim();
      if (!name) continue;
      if (rows.has(name)) duplicates.push(name);
      const rec: Record<string, string> = {};
      heads.forEach((h, i) => (rec[h] = (r[i] ?? '').trim()));
      rows.set(name, rec);
    }
  }
  return { header: names, rows, duplicates };
}

export interface ImportPreview {
  added: string[];
  updated: { name: string; fields: string[] }[];
  unchanged: number;
  removed: string[];
  duplicates: string[];
}

// The file against the current export. A column the file lacks keeps the tag's
// value in "update" mode, so only the file's own columns are compared; columns
// of a header the export does not know are left to the server's check.
export function importPreview(file: CsvTable, current: CsvTable, mode: 'update' | 'replace'): ImportPreview {
  const shared = file.header.slice(1).filter((h) => current.header.includes(h));
  const preview: ImportPreview = { added: [], updated: [], unchanged: 0, removed: [], duplicates: file.duplicates };
  for (const [name, rec] of file.rows) {
    const now = current.rows.get(name);
    if (!now) {
      preview.added.push(name);
      continue;
    }
    const fields = shared.filter((h) => !sameCell(rec[h] ?? '', now[h] ?? ''));
    if (fields.length) preview.updated.push({ name, fields });
    else preview.unchanged += 1;
  }
  if (mode === 'replace') {
    for (const name of current.rows.keys()) if (!file.rows.has(name)) preview.removed.push(name);
  }
  return preview;
}

// "80" and "80.0" are the same number.
function sameCell(a: string, b: string): boolean {
  if (a === b) return true;
  const x = Number(a);
  const y = Number(b);
  return a !== '' && b !== '' && Number.isFinite(x) && Number.isFinite(y) && x === y;
}

export function previewHasChanges(p: ImportPreview): boolean {
  return p.added.length + p.updated.length + p.removed.length > 0;
}

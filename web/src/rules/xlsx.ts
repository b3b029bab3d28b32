// The cell texts of every worksheet of an XLSX file, read in the browser so an
// XLSX import gets the same preview as a CSV one before anything is written.
// Numbers are given as the server reads them (near-integers as integers);
// other cells as stored. What the server would refuse is left to the import.

const kEndOfDirectory = 0x06054b50;
const kDirectoryEntry = 0x02014b50;
const kLocalHeader = 0x04034b50;

interface ZipEntry {
  method: number;
  compressed: number;
  local: number;
}

function zipEntries(bytes: Uint8Array): Map<string, ZipEntry> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let end = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 0xffff); i--) {
    if (view.getUint32(i, true) === kEndOfDirectory) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error('不是 XLSX 文件（找不到 ZIP 目录）');
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const names = new TextDecoder('utf-8');
  const out = new Map<string, ZipEntry>();
  for (let n = 0; n < count; n++) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== kDirectoryEntry) throw new Error('ZIP 目录已损坏');
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const name = names.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    out.set(name, {
      method: view.getUint16(at + 10, true),
      compressed: view.getUint32(at + 20, true),
      local: view.getUint32(at + 42, true),
    });
    at += 46 + nameLength + extraLength + commentLength;
  }
  return out;
}

async function entryText(bytes: Uint8Array, entry: ZipEntry): Promise<string> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(entry.local, true) !== kLocalHeader) throw new Error('ZIP 条目已损坏');
  const start = entry.local + 30 + view.getUint16(entry.local + 26, true) + view.getUint16(entry.local + 28, true);
  const data = bytes.slice(start, start + entry.compressed);
  if (entry.method === 0) return new TextDecoder('utf-8').decode(data);
  if (entry.method !== 8) throw new Error(`不支持的压缩方式 ${entry.method}`);
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return new TextDecoder('utf-8').decode(await new Response(stream).arrayBuffer());
}

const byLocalName = (node: Element | Document, name: string): Element[] =>
  Array.from(node.getElementsByTagName('*')).filter((e) => e.localName === name);

const childrenNamed = (node: Element, name: string): Element[] =>
  Array.from(node.children).filter((e) => e.localName === name);

// A path inside the package from a relationship target of a part in `base`.
function resolvePart(base: string, target: string): string {
  if (target.startsWith('/')) return target.slice(1);
  const parts = base.split('/').slice(0, -1);
  for (const step of target.split('/')) {
    if (step === '..') parts.pop();
    else if (step !== '.') parts.push(step);
  }
  return parts.join('/');
}

function relationsOf(xml: string | null): Map<string, { type: string; target: string }> {
  const out = new Map<string, { type: string; target: string }>();
  if (xml === null) return out;
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  for (const r of byLocalName(doc, 'Relationship'))
    out.set(r.getAttribute('Id') ?? '', { type: r.getAttribute('Type') ?? '', target: r.getAttribute('Target') ?? '' });
  return out;
}

// The text of a shared or inline string: its runs, phonetic runs left out.
function stringItem(si: Element): string {
  let text = '';
  for (const t of byLocalName(si, 't')) {
    if (t.parentElement?.localName === 'rPh') continue;
    text += t.textContent ?? '';
  }
  return text.replace(/_x([0-9A-Fa-f]{4})_/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));
}

export function numberText(raw: string): string {
  const x = Number(raw);
  if (raw.trim() === '' || !Number.isFinite(x)) return raw;
  const whole = Math.trunc(x);
  if (Math.abs(x) < 9e15 && Math.abs(x - whole) < 1e-9) return String(whole === 0 ? 0 : whole);
  return raw;
}

function columnOf(ref: string): number | null {
  const m = /^([A-Za-z]{1,3})\d+$/.exec(ref);
  if (!m) return null;
  let col = 0;
  for (const c of m[1].toUpperCase()) col = col * 26 + (c.charCodeAt(0) - 64);
  return col;
}

function cellText(c: Element, shared: string[]): string {
  const type = c.getAttribute('t') ?? 'n';
  const v = childrenNamed(c, 'v')[0]?.textContent ?? '';
  switch (type) {
    case 's':
      return shared[Number(v)] ?? '';
    case 'inlineStr': {
      const is = childrenNamed(c, 'is')[0];
      return is ? stringItem(is) : '';
    }
    case 'b':
      return v === '1' ? 'true' : 'false';
    case 'n':
      return numberText(v);
    default:
      return v;
  }
}

// Every worksheet in workbook order, each as rows of cell texts from its first row on.
export async function xlsxSheets(buffer: ArrayBuffer): Promise<string[][][]> {
  const bytes = new Uint8Array(buffer);
  const entries = zipEntries(bytes);
  const read = async (name: string): Promise<string | null> => {
    const e = entries.get(name);
    return e ? entryText(bytes, e) : null;
  };
  const rootRels = relationsOf(await read('_rels/.rels'));
  const office = [...rootRels.values()].find((r) => r.type.endsWith('/officeDocument'));
  const workbookPart = office ? resolvePart('', office.target) : 'xl/workbook.xml';
  const workbookXml = await read(workbookPart);
  if (workbookXml === null) throw new Error('XLSX 中没有工作簿');
  const relsPart = workbookPart.replace(/[^/]*$/, (f) => `_rels/${f}.rels`);
  const rels = relationsOf(await read(relsPart));
  const parser = new DOMParser();

  let shared: string[] = [];
  for (const r of rels.values()) {
    if (!r.type.endsWith('/sharedStrings')) continue;
    const xml = await read(resolvePart(workbookPart, r.target));
    if (xml !== null)
      shared = byLocalName(parser.parseFromString(xml, 'application/xml'), 'si').map(stringItem);
  }

  const sheets: string[][][] = [];
  const workbook = parser.parseFromString(workbookXml, 'application/xml');
  for (const s of byLocalName(workbook, 'sheet')) {
    const id = s.getAttributeNS('http://schemas.openxmlformats.org/officeDocument/2006/relationships', 'id') ?? s.getAttribute('r:id');
    const rel = id ? rels.get(id) : undefined;
    if (!rel) continue;
    const xml = await read(resolvePart(workbookPart, rel.target));
    if (xml === null) continue;
    const rows: string[][] = [];
    let rowNumber = 0;
    for (const row of byLocalName(parser.parseFromString(xml, 'application/xml'), 'row')) {
      rowNumber = Number(row.getAttribute('r') ?? rowNumber + 1);
      const cells: string[] = [];
      let col = 0;
      for (const c of childrenNamed(row, 'c')) {
        col = columnOf(c.getAttribute('r') ?? '') ?? col + 1;
        cells[col - 1] = cellText(c, shared);
      }
      rows[rowNumber - 1] = Array.from(cells, (x) => x ?? '');
    }
    sheets.push(Array.from(rows, (r) => r ?? []).filter((r) => r.some((c) => c.trim() !== '')));
  }
  return sheets;
}

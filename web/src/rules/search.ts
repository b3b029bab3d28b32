// One search box rule for every list: each blank-separated word must occur in
// one of the row's texts, ignoring letter case.
export function matchesSearch(query: string, texts: (string | null | undefined)[]): boolean {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = texts.filter((t): t is string => typeof t === 'string').map((t) => t.toLowerCase());
  return words.every((w) => hay.some((t) => t.includes(w)));
}

export interface Page<T> {
  rows: T[];
  page: number; // 0-based, clamped to the last page
  pages: number;
  total: number;
}

export function pageOf<T>(rows: T[], page: number, size: number): Page<T> {
  const pages = Math.max(1, Math.ceil(rows.length / size));
  const p = Math.min(Math.max(0, page), pages - 1);
  return { rows: rows.slice(p * size, p * size + size), page: p, pages, total: rows.length };
}

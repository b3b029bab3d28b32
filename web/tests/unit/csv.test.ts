import { describe, expect, it } from 'vitest';
import { csvTable, importPreview, parseCsv, previewHasChanges } from '../../src/rules/csv';

const kExport =
  '\ufeff变量名,描述,分组,上限\n' + 'FT_101,进水流量,默认分组,80\n' + 'PT_1,"压力, 出口","A ""组""",\n';

describe('tag CSV', () => {
  it('reads quoted cells with commas, doubled quotes and line breaks, and drops the byte-order mark', () => {
    expect(parseCsv('\ufeffa,"b,1","c ""x"""\r\n"multi\nline",2,\n\n')).toEqual([
      ['a', 'b,1', 'c "x"'],
      ['multi\nline', '2', ''],
    ]);
  });

  it('finds no change in the export read back', () => {
    const p = importPreview(csvTable(kExport), csvTable(kExport), 'update');
    expect(p).toEqual({ added: [], updated: [], unchanged: 2, removed: [], duplicates: [] });
    expect(previewHasChanges(p)).toBe(false);
  });

  it('names added, changed and, when replacing, removed tags; numbers compare by value', () => {
    const file = '变量名,上限,描述\nFT_101,80.0,进水流量2\nNEW_1,,\n';
    const update = importPreview(csvTable(file), csvTable(kExport), 'update');
    expect(update.added).toEqual(['NEW_1']);
    expect(update.updated).toEqual([{ name: 'FT_101', fields: ['描述'] }]);
    expect(update.removed).toEqual([]);
    const replace = importPreview(csvTable(file), csvTable(kExport), 'replace');
    expect(replace.removed).toEqual(['PT_1']);
  });

  it('reports a name given twice', () => {
    expect(csvTable('变量名\nA\nA\n').duplicates).toEqual(['A']);
  });
});

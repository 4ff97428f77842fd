import { describe, expect, it } from 'vitest';
import type { ConfigurationChangeItem } from '../api/types';
import { EMPTY_VALUE, countByKind, describeDiffItem, groupDiffItems } from './diff';

function item(id: number, diffType: string, group: string, name: string, before: string, after: string) {
  return {
    id,
    fieldKey: `${group}.${name}`,
    fieldGroup: group,
    fieldName: name,
    previousValue: before,
    currentValue: after,
    diffType,
  } satisfies ConfigurationChangeItem;
}

describe('describeDiffItem', () => {
  it.each([
    ['added', item(1, 'added', '内存', '内存2容量', '', '16 GB'), '新增', null, '16 GB'],
    ['removed', item(2, 'removed', '硬盘', '硬盘2型号', 'XS-2000', ''), '删除', 'XS-2000', null],
    ['modified', item(3, 'modified', '内存', '总容量', '16 GB', '32 GB'), '修改', '16 GB', '32 GB'],
    ['modified to a placeholder', item(4, 'modified', '显卡', '显存', '8 GB', '未采集到'), '修改', '8 GB', '未采集到'],
    ['modified from empty', item(5, 'modified', '网络', 'IP', '', '10.0.0.2'), '修改', EMPTY_VALUE, '10.0.0.2'],
  ])('shows a %s field with the values of its kind', (_name, input, label, before, after) => {
    const row = describeDiffItem(input);
    expect(row.label).toBe(label);
    expect(row.before).toBe(before);
    expect(row.after).toBe(after);
    expect(row.field).toBe(input.fieldName);
  });

  it('shows an unknown kind as it came, with both values', () => {
    const row = describeDiffItem(item(9, 'renamed', '主机', '名称', 'A', 'B'));
    expect(row.kind).toBe('unknown');
    expect(row.label).toBe('renamed');
    expect([row.before, row.after]).toEqual(['A', 'B']);
  });

  it('falls back to the field key when group and name are missing', () => {
    const row = describeDiffItem({ ...item(1, 'added', '', '', '', 'x'), fieldKey: '系统.版本' });
    expect([row.group, row.field]).toEqual(['系统', '系统.版本']);
  });
});

describe('groupDiffItems', () => {
  it('groups rows by field group in the order the server listed them', () => {
    const groups = groupDiffItems([
      item(1, 'added', '内存', '内存2容量', '', '16 GB'),
      item(2, 'modified', '处理器', '型号', 'A', 'B'),
      item(3, 'modified', '内存', '总容量', '16 GB', '32 GB'),
    ]);
    expect(groups.map((g) => g.group)).toEqual(['内存', '处理器']);
    expect(groups[0].rows.map((r) => r.field)).toEqual(['内存2容量', '总容量']);
  });

  it('counts the kinds', () => {
    expect(
      countByKind([
        item(1, 'added', 'a', 'x', '', '1'),
        item(2, 'added', 'a', 'y', '', '1'),
        item(3, 'removed', 'a', 'z', '1', ''),
      ]),
    ).toEqual({ added: 2, removed: 1, modified: 0, unknown: 0 });
  });
});

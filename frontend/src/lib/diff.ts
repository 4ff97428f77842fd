// Turns the stored configuration change items into rows a person reads: what kind of change, which field,
// and the values that matter for that kind (an added field has no old value, a removed one no new value).
import type { ConfigurationChangeItem } from '../api/types';

export type DiffKind = 'added' | 'removed' | 'modified' | 'unknown';

export interface DiffRow {
  key: string;
  kind: DiffKind;
  label: string;
  color: string;
  group: string;
  field: string;
  before: string | null;
  after: string | null;
}

export interface DiffGroup {
  group: string;
  rows: DiffRow[];
}

const kinds: Record<Exclude<DiffKind, 'unknown'>, { label: string; color: string }> = {
  added: { label: '新增', color: 'green' },
  removed: { label: '删除', color: 'red' },
  modified: { label: '修改', color: 'orange' },
};

export const EMPTY_VALUE = '（空）';

function shown(value: string | null | undefined): string {
  return value === null || value === undefined || value === '' ? EMPTY_VALUE : value;
}

export function describeDiffItem(item: ConfigurationChangeItem): DiffRow {
  const kind: DiffKind = item.diffType in kinds ? (item.diffType as DiffKind) : 'unknown';
  const look = kind === 'unknown' ? { label: item.diffType || '变化', color: 'default' } : kinds[kind];
  const group = item.fieldGroup || item.fieldKey.split('.')[0] || '';
  const field = item.fieldName || item.fieldKey;
  return {
    key: String(item.id),
    kind,
    label: look.label,
    color: look.color,
    group,
    field,
    before: kind === 'added' ? null : shown(item.previousValue),
    after: kind === 'removed' ? null : shown(item.currentValue),
  };
}

// Groups keep the order in which the server listed their first item.
export function groupDiffItems(items: ConfigurationChangeItem[]): DiffGroup[] {
  const groups = new Map<string, DiffRow[]>();
  for (const item of items) {
    const row = describeDiffItem(item);
    const rows = groups.get(row.group);
    if (rows) rows.push(row);
    else groups.set(row.group, [row]);
  }
  return [...groups].map(([group, rows]) => ({ group, rows }));
}

export function countByKind(items: ConfigurationChangeItem[]): Record<DiffKind, number> {
  const counts: Record<DiffKind, number> = { added: 0, removed: 0, modified: 0, unknown: 0 };
  for (const item of items) counts[describeDiffItem(item).kind] += 1;
  return counts;
}

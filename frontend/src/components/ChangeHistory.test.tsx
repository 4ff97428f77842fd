// @vitest-environment jsdom
import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { ConfigurationChange } from '../api/types';
import { ChangeHistory } from './ChangeHistory';

beforeAll(() => {
  // Ant Design's responsive pieces ask for media queries, which jsdom lacks.
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener: () => undefined,
    removeListener: () => undefined,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
    dispatchEvent: () => false,
  })) as typeof window.matchMedia;
  // jsdom has no pseudo-elements; the table measures scrollbars with one.
  const computed = window.getComputedStyle.bind(window);
  window.getComputedStyle = (element: Element) => computed(element);
});

afterEach(cleanup);

const change = (id: number, items: ConfigurationChange['items'], summary: string): ConfigurationChange => ({
  id,
  snapshotId: id,
  previousSnapshotId: id - 1 || null,
  collectedAt: `2025-04-0${id}T08:00:00Z`,
  previousCollectedAt: id > 1 ? `2025-04-0${id - 1}T08:00:00Z` : null,
  changeCount: items.length,
  summary,
  items,
});

const item = (id: number, diffType: string, fieldName: string, previousValue: string, currentValue: string) => ({
  id,
  fieldKey: `内存.${fieldName}`,
  fieldGroup: '内存',
  fieldName,
  previousValue,
  currentValue,
  diffType,
});

describe('ChangeHistory', () => {
  it('shows each change with its kind and the values that kind has', () => {
    render(
      <ChangeHistory
        changes={[
          change(
            2,
            [
              item(1, 'modified', '总容量', '32.0 GB', '16.0 GB'),
              item(2, 'removed', '内存2 序列号', '2A1F93D7', ''),
              item(3, 'added', '内存3 序列号', '', '7C0D11AA'),
            ],
            '共 3 项变化',
          ),
          change(1, [], '首次采集'),
        ]}
      />,
    );
    const row = (field: string) => screen.getByText(field).closest('tr')!;
    expect(within(row('总容量')).getByText('修改')).toBeTruthy();
    expect(within(row('总容量')).getByText('32.0 GB').tagName).toBe('DEL');
    expect(within(row('总容量')).getByText('16.0 GB')).toBeTruthy();
    expect(within(row('内存2 序列号')).getByText('删除')).toBeTruthy();
    expect(within(row('内存2 序列号')).getByText('2A1F93D7')).toBeTruthy();
    expect(within(row('内存3 序列号')).getByText('新增')).toBeTruthy();
    expect(within(row('内存3 序列号')).getByText('7C0D11AA')).toBeTruthy();
    expect(screen.getByText('修改 1')).toBeTruthy();
    expect(screen.getAllByText('首次采集').length).toBeGreaterThan(0);
  });

  it('says so when there is no history', () => {
    render(<ChangeHistory changes={[]} />);
    expect(screen.getByText('暂无配置变化记录')).toBeTruthy();
  });
});

import { describe, expect, it } from 'vitest';
import { assetStatusSlices, uploadsPerDay, type CollectorLog } from './dashboard';

const log = (id: number, createdAt: string, stage = 'upload-report', status = 'success'): CollectorLog => ({
  id,
  stage,
  status,
  message: '',
  createdAt,
});

describe('uploadsPerDay', () => {
  it('counts accepted uploads per day over the window, with empty days as zero', () => {
    const today = new Date('2026-12-13T10:00:00Z');
    const days = uploadsPerDay(
      [
        log(1, '2026-12-13 09:00:00'),
        log(2, '2026-12-13T01:00:00Z'),
        log(3, '2026-12-12 23:59:59'),
        log(4, '2026-12-12 10:00:00', 'upload-report', 'failed'),
        log(5, '2026-12-12 10:00:00', 'heartbeat'),
        log(6, '2026-11-13 10:00:00'),
        log(7, '2026-11-14 10:00:00'),
      ],
      today,
    );
    expect(days).toHaveLength(30);
    expect(days[0]).toEqual({ day: '2026-11-14', count: 1 });
    expect(days[28]).toEqual({ day: '2026-12-12', count: 1 });
    expect(days[29]).toEqual({ day: '2026-12-13', count: 2 });
    expect(days.reduce((sum, d) => sum + d.count, 0)).toBe(4);
  });

  it('crosses a month and a year boundary', () => {
    const days = uploadsPerDay([], new Date('2027-01-02T00:00:00Z'), 4);
    expect(days.map((d) => d.day)).toEqual(['2026-12-30', '2026-12-31', '2027-01-01', '2027-01-02']);
  });
});

describe('assetStatusSlices', () => {
  it('puts what the counters do not tell apart in one slice and drops empty slices', () => {
    expect(assetStatusSlices(10, 6, 1)).toEqual([
      { label: '在库', value: 6 },
      { label: '异常', value: 1 },
      { label: '已分配或报废', value: 3 },
    ]);
    expect(assetStatusSlices(2, 2, 0)).toEqual([{ label: '在库', value: 2 }]);
    expect(assetStatusSlices(0, 0, 0)).toEqual([]);
  });
});

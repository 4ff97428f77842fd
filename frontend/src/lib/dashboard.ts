// Figures for the dashboard charts, computed from what the server lists.

export interface CollectorLog {
  id: number;
  stage: string;
  status: string;
  message: string;
  createdAt: string;
}

export interface DayCount {
  day: string;
  count: number;
}

function isoDay(date: Date): string {
  return date.toISOString().slice(0, 10);
}

// Accepted uploads per UTC day over the `days` days that end with `today`, zero for days without any. The
// server writes log times as UTC text, "YYYY-MM-DD HH:MM:SS" or ISO.
export function uploadsPerDay(logs: CollectorLog[], today: Date, days = 30): DayCount[] {
  const counts = new Map<string, number>();
  for (let i = days - 1; i >= 0; i -= 1) {
    const day = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - i));
    counts.set(isoDay(day), 0);
  }
  for (const log of logs) {
    if (log.stage !== 'upload-report' || log.status !== 'success') continue;
    const day = log.createdAt.slice(0, 10);
    const current = counts.get(day);
    if (current !== undefined) counts.set(day, current + 1);
  }
  return [...counts].map(([day, count]) => ({ day, count }));
}

export interface StatusSlice {
  label: string;
  value: number;
}

// The health counters give the total, the assets in stock and those reported faulty; the rest are assigned
// or retired, which the counters do not tell apart.
export function assetStatusSlices(total: number, active: number, exception: number): StatusSlice[] {
  const rest = Math.max(0, total - active - exception);
  return [
    { label: '在库', value: active },
    { label: '异常', value: exception },
    { label: '已分配或报废', value: rest },
  ].filter((slice) => slice.value > 0);
}

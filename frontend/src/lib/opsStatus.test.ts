import { describe, expect, it } from 'vitest';
import type { BackupSchedule, Telemetry } from '../api/ops';
import { autostartText, durationText, relativeText, scheduleVerdict, telemetryVerdict, timeText } from './opsStatus';

describe('durationText', () => {
  it.each([
    [0, '不到 1 分钟'],
    [59, '不到 1 分钟'],
    [60, '1 分钟'],
    [3_600, '1 小时'],
    [2 * 3_600 + 5 * 60 + 59, '2 小时 5 分钟'],
    [86_400 + 59 * 60, '1 天'], // minutes do not count beside days
    [3 * 86_400 + 4 * 3_600, '3 天 4 小时'],
    [-30, '不到 1 分钟'],
  ])('%i seconds read %s', (seconds, text) => expect(durationText(seconds)).toBe(text));
});

describe('relativeText', () => {
  const now = new Date(Date.UTC(2026, 6, 9, 12, 0, 0));
  it.each([
    ['2026-07-09T18:00:00Z', '6 小时后'],
    ['2026-07-09T11:55:00Z', '5 分钟前'],
    ['2026-07-06T10:00:00Z', '3 天 2 小时前'],
    [null, ''],
    ['not a time', ''],
  ])('%s is %s', (iso, text) => expect(relativeText(iso, now)).toBe(text));
});

describe('timeText', () => {
  it('shows a missing time as a dash and an unreadable one as it came', () => {
    expect(timeText(null)).toBe('—');
    expect(timeText('')).toBe('—');
    expect(timeText('yesterday')).toBe('yesterday');
    expect(timeText('2026-07-09T03:40:52Z')).toMatch(/^2026-07-0\d \d{2}:\d{2}:52$/);
  });
});

describe('scheduleVerdict', () => {
  const schedule = (change: Partial<BackupSchedule>): BackupSchedule => ({
    enabled: true,
    intervalHours: 6,
    lastRunAt: null,
    lastResult: null,
    lastError: null,
    nextRunAt: '2026-07-09T18:00:00Z',
    ...change,
  });
  it.each([
    ['switched off', { enabled: false, lastResult: 'error', lastError: '磁盘已满' }, 'default', '未启用'],
    ['not run yet', {}, 'processing', '等待首次运行'],
    ['last run good', { lastRunAt: '2026-07-09T06:00:00Z', lastResult: 'success' }, 'success', '上次备份成功'],
    [
      'last run failed',
      { lastRunAt: '2026-07-09T06:00:00Z', lastResult: 'error', lastError: '数据库备份失败。' },
      'error',
      '上次备份失败：数据库备份失败。',
    ],
    ['failed without a reason', { lastRunAt: '2026-07-09T06:00:00Z', lastResult: 'error' }, 'error', '上次备份失败'],
  ])('%s', (_name, change, tone, text) => expect(scheduleVerdict(schedule(change))).toEqual({ tone, text }));
});

describe('telemetryVerdict', () => {
  const telemetry = (change: Partial<Telemetry>): Telemetry => ({
    enabled: true,
    endpoint: 'https://telemetry.example/v1',
    installationId: 'a1',
    lastHeartbeatSentAt: null,
    lastSuccessAt: null,
    lastFailureAt: null,
    lastError: null,
    lastStatusCode: null,
    successCount: 0,
    failureCount: 0,
    localEventCount: 0,
    ...change,
  });
  it.each([
    ['switched off', { enabled: false, lastFailureAt: '2026-07-09T06:00:00Z' }, 'default', '未启用'],
    ['on without an endpoint', { endpoint: '  ' }, 'warning', '已启用，但未配置上报地址'],
    ['nothing sent yet', {}, 'processing', '等待首次上报'],
    ['delivering', { lastSuccessAt: '2026-07-09T06:00:00Z', failureCount: 2, lastFailureAt: '2026-07-08T06:00:00Z' }, 'success', '上报正常'],
    [
      'failing since the last success',
      { lastSuccessAt: '2026-07-08T06:00:00Z', lastFailureAt: '2026-07-09T06:00:00Z', lastStatusCode: 503, lastError: 'Service Unavailable' },
      'error',
      '上报失败（HTTP 503，Service Unavailable）',
    ],
    ['never reached', { lastFailureAt: '2026-07-09T06:00:00Z', lastError: 'connection refused' }, 'error', '上报失败（connection refused）'],
  ])('%s', (_name, change, tone, text) => expect(telemetryVerdict(telemetry(change))).toEqual({ tone, text }));
});

describe('autostartText', () => {
  it('names the mode and whether it is on', () => {
    expect(autostartText({ mode: 'native-service', enabled: true, taskName: null })).toBe('系统服务（已启用）');
    expect(autostartText({ mode: 'scheduled-task', enabled: false, taskName: 'tavik' })).toBe('scheduled-task，任务 tavik（未启用）');
  });
});

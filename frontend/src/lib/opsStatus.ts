// Readings of the operations status for the page: times in local time with how long ago or ahead, and one
// verdict each for the backup job and the telemetry delivery.
import dayjs from 'dayjs';
import type { BackupSchedule, Telemetry } from '../api/ops';

export type Tone = 'success' | 'error' | 'warning' | 'default' | 'processing';

export interface Verdict {
  tone: Tone;
  text: string;
}

// The server writes UTC ISO times ("2026-07-09T03:40:52Z"); the page shows them in local time.
export function timeText(iso: string | null | undefined): string {
  if (!iso) return '—';
  const time = dayjs(iso);
  return time.isValid() ? time.format('YYYY-MM-DD HH:mm:ss') : iso;
}

// A span in the two largest units that matter: "3 天 4 小时", "2 小时 5 分钟", "7 分钟".
export function durationText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const days = Math.floor(total / 86_400);
  const hours = Math.floor((total % 86_400) / 3_600);
  const minutes = Math.floor((total % 3_600) / 60);
  if (days > 0) return hours > 0 ? `${days} 天 ${hours} 小时` : `${days} 天`;
  if (hours > 0) return minutes > 0 ? `${hours} 小时 ${minutes} 分钟` : `${hours} 小时`;
  if (minutes > 0) return `${minutes} 分钟`;
  return '不到 1 分钟';
}

// "5 分钟前" or "2 小时后" from `now`; empty for a missing or unreadable time.
export function relativeText(iso: string | null | undefined, now: Date): string {
  if (!iso) return '';
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return '';
  const seconds = (at - now.getTime()) / 1000;
  return seconds >= 0 ? `${durationText(seconds)}后` : `${durationText(-seconds)}前`;
}

// The local time with its distance from now: "2026-07-09 11:40:52（5 分钟前）".
export function timeWithDistance(iso: string | null | undefined, now: Date): string {
  const relative = relativeText(iso, now);
  return relative ? `${timeText(iso)}（${relative}）` : timeText(iso);
}

// How the scheduled backups stand: off, not yet run, or the last run's result.
export function scheduleVerdict(schedule: BackupSchedule): Verdict {
  if (!schedule.enabled) return { tone: 'default', text: '未启用' };
  if (schedule.lastResult === 'error') {
    return { tone: 'error', text: schedule.lastError ? `上次备份失败：${schedule.lastError}` : '上次备份失败' };
  }
  if (schedule.lastResult === 'success') return { tone: 'success', text: '上次备份成功' };
  if (!schedule.lastRunAt) return { tone: 'processing', text: '等待首次运行' };
  return { tone: 'warning', text: `上次结果：${schedule.lastResult ?? '未知'}` };
}

function later(a: string | null, b: string | null): boolean {
  if (!a) return false;
  if (!b) return true;
  return Date.parse(a) > Date.parse(b);
}

// Whether telemetry reaches its endpoint: the newer of the last success and the last failure decides.
export function telemetryVerdict(telemetry: Telemetry): Verdict {
  if (!telemetry.enabled) return { tone: 'default', text: '未启用' };
  if (telemetry.endpoint.trim() === '') return { tone: 'warning', text: '已启用，但未配置上报地址' };
  if (later(telemetry.lastFailureAt, telemetry.lastSuccessAt)) {
    const code = telemetry.lastStatusCode ? `HTTP ${telemetry.lastStatusCode}` : '';
    const why = [code, telemetry.lastError ?? ''].filter((part) => part !== '').join('，');
    return { tone: 'error', text: why ? `上报失败（${why}）` : '上报失败' };
  }
  if (telemetry.lastSuccessAt) return { tone: 'success', text: '上报正常' };
  return { tone: 'processing', text: '等待首次上报' };
}

const probeLabels: Record<string, string> = {
  'backend-health': '后端健康检查',
  'publish-download': '采集器下载文件',
};

export function probeLabel(label: string): string {
  return probeLabels[label] ?? label;
}

const autostartModes: Record<string, string> = {
  'native-service': '系统服务',
};

export function autostartText(autostart: { mode: string; enabled: boolean; taskName: string | null }): string {
  const mode = autostartModes[autostart.mode] ?? autostart.mode;
  const task = autostart.taskName ? `，任务 ${autostart.taskName}` : '';
  return `${mode}${task}（${autostart.enabled ? '已启用' : '未启用'}）`;
}

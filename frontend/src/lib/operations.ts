// Pure helpers of the operations pages.
import type { ReleaseToken } from '../api/console';

// The server takes an expiry only in this exact form (seconds, UTC, "Z").
export function expiryText(date: Date): string {
  return date.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export interface TokenCoverage {
  planned: number;
  // Plan items holding a token that can still be used or has been used.
  covered: number;
  uploaded: number;
  open: number;
  revoked: number;
  expired: number;
}

// How far the release tokens reach over a batch's plan: one plan item counts once, by its best token.
export function tokenCoverage(tokens: ReleaseToken[], planned: number): TokenCoverage {
  const best = new Map<number, string>();
  const rank: Record<string, number> = { consumed: 4, claimed: 3, active: 3, expired: 2, superseded: 1 };
  let revoked = 0;
  let expired = 0;
  for (const token of tokens) {
    if (token.status === 'superseded') revoked += 1;
    if (token.status === 'expired') expired += 1;
    if (token.planItemId === null) continue;
    const held = best.get(token.planItemId);
    if (held === undefined || (rank[token.status] ?? 0) > (rank[held] ?? 0)) best.set(token.planItemId, token.status);
  }
  let uploaded = 0;
  let open = 0;
  for (const status of best.values()) {
    if (status === 'consumed') uploaded += 1;
    else if (status === 'active' || status === 'claimed') open += 1;
  }
  return { planned, covered: uploaded + open, uploaded, open, revoked, expired };
}

export function percent(part: number, whole: number): number {
  return whole <= 0 ? 0 : Math.round((part / whole) * 1000) / 10;
}

// Which actions move a record of each type, and to which status (the server keeps the status otherwise).
const transitions: Record<string, [string, string][]> = {
  request: [
    ['submit', 'pending'],
    ['approve', 'approved'],
    ['reject', 'disabled'],
    ['close', 'closed'],
  ],
  failure: [
    ['submit', 'pending'],
    ['start', 'processing'],
    ['resolve', 'closed'],
    ['close', 'closed'],
  ],
  consumable: [
    ['issue', 'active'],
    ['consume', 'processing'],
    ['close', 'closed'],
    ['disable', 'disabled'],
  ],
  accessory: [
    ['issue', 'active'],
    ['disable', 'disabled'],
    ['close', 'closed'],
  ],
  license: [
    ['renew', 'active'],
    ['close', 'closed'],
    ['disable', 'disabled'],
  ],
};

// The actions offered for a record of a type, each with the status it leads to.
export function domainActions(type: string): { action: string; to: string }[] {
  return (transitions[type] ?? []).map(([action, to]) => ({ action, to }));
}

// Consumables count stock: issuing adds to it, consuming takes from it.
export function quantitySign(type: string, action: string): 1 | -1 | null {
  if (type !== 'consumable') return null;
  if (action === 'issue') return 1;
  if (action === 'consume') return -1;
  return null;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

// Hands a downloaded file to the browser under the server's name.
export function saveBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// A picked file as a data URL, which the package upload accepts as it is.
export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((done, fail) => {
    const reader = new FileReader();
    reader.onload = () => done(String(reader.result));
    reader.onerror = () => fail(new Error('读取文件失败'));
    reader.readAsDataURL(file);
  });
}

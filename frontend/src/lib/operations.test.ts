import { describe, expect, it } from 'vitest';
import type { ReleaseToken } from '../api/console';
import { domainActions, expiryText, formatBytes, percent, quantitySign, tokenCoverage } from './operations';

const token = (id: number, planItemId: number | null, status: string) => ({ id, planItemId, status }) as ReleaseToken;

describe('expiryText', () => {
  it('writes whole seconds in UTC with a Z, the only form the server takes', () => {
    expect(expiryText(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)))).toBe('2026-01-02T03:04:05Z');
  });
});

describe('tokenCoverage', () => {
  it('counts each plan item once, by its best token', () => {
    const tokens = [
      token(1, 10, 'superseded'),
      token(2, 10, 'active'), // reissued after the revocation: item 10 is open
      token(3, 11, 'expired'),
      token(4, 11, 'consumed'), // uploaded, the expired one does not matter
      token(5, 12, 'expired'),
      token(6, 13, 'claimed'),
      token(7, null, 'active'), // not bound to the plan
    ];
    expect(tokenCoverage(tokens, 5)).toEqual({ planned: 5, covered: 3, uploaded: 1, open: 2, revoked: 1, expired: 2 });
  });

  it('is empty without tokens', () => {
    expect(tokenCoverage([], 3)).toEqual({ planned: 3, covered: 0, uploaded: 0, open: 0, revoked: 0, expired: 0 });
  });
});

describe('percent', () => {
  it.each([
    [1, 3, 33.3],
    [2, 2, 100],
    [0, 0, 0],
    [1, 0, 0],
  ])('%i of %i is %d', (part, whole, expected) => expect(percent(part, whole)).toBe(expected));
});

describe('domain record actions', () => {
  it('offers the actions of the type with the status each leads to', () => {
    expect(domainActions('failure')).toEqual([
      { action: 'submit', to: 'pending' },
      { action: 'start', to: 'processing' },
      { action: 'resolve', to: 'closed' },
      { action: 'close', to: 'closed' },
    ]);
    expect(domainActions('unknown')).toEqual([]);
  });

  it.each([
    ['consumable', 'issue', 1],
    ['consumable', 'consume', -1],
    ['consumable', 'close', null],
    ['accessory', 'issue', null],
  ])('a %s %s moves the quantity by %s', (type, action, sign) => expect(quantitySign(type, action)).toBe(sign));
});

describe('formatBytes', () => {
  it.each([
    [22, '22 B'],
    [4096, '4.0 KB'],
    [5 * 1024 * 1024 + 512 * 1024, '5.5 MB'],
  ])('%i bytes read %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

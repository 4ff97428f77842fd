import { describe, expect, it } from 'vitest';
import { clampPage, readListParams, toLimitOffset, writeListParams } from './paging';

describe('list parameters in the address', () => {
  it.each([
    ['', { page: 1, pageSize: 20, keyword: '' }],
    ['page=3&size=50&keyword=%20FIN%20', { page: 3, pageSize: 50, keyword: 'FIN' }],
    ['page=0&size=7', { page: 1, pageSize: 20, keyword: '' }],
    ['page=-2&size=abc', { page: 1, pageSize: 20, keyword: '' }],
    ['page=2.5&size=100', { page: 1, pageSize: 100, keyword: '' }],
  ])('reads "%s"', (query, expected) => {
    expect(readListParams(new URLSearchParams(query))).toEqual(expected);
  });

  it('writes only what differs from the defaults and reads it back', () => {
    const params = { page: 4, pageSize: 50, keyword: '张三' };
    const written = writeListParams(params);
    expect(readListParams(written)).toEqual(params);
    expect(writeListParams({ page: 1, pageSize: 20, keyword: '' }).toString()).toBe('');
  });
});

describe('server paging', () => {
  it.each([
    [1, 20, 0],
    [3, 20, 40],
    [2, 50, 50],
    [0, 10, 0],
  ])('page %i of %i starts at offset %i', (page, size, offset) => {
    expect(toLimitOffset(page, size)).toEqual({ limit: size, offset });
  });

  it.each([
    [3, 20, 41, 3],
    [3, 20, 40, 2],
    [5, 20, 0, 1],
    [1, 20, 0, 1],
    [0, 20, 100, 1],
  ])('page %i of size %i with %i rows shows page %i', (page, size, total, expected) => {
    expect(clampPage(page, size, total)).toBe(expected);
  });
});

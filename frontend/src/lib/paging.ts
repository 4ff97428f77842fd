// List state of a server-paged table, kept in the address so that a reload or a shared link shows the same page.

export const PAGE_SIZES = [10, 20, 50, 100] as const;
export const DEFAULT_PAGE_SIZE = 20;

export interface ListParams {
  page: number;
  pageSize: number;
  keyword: string;
}

function positiveInt(text: string | null): number | null {
  if (text === null || !/^\d+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) && value >= 1 ? value : null;
}

export function readListParams(search: URLSearchParams): ListParams {
  const size = positiveInt(search.get('size'));
  return {
    page: positiveInt(search.get('page')) ?? 1,
    pageSize: size !== null && (PAGE_SIZES as readonly number[]).includes(size) ? size : DEFAULT_PAGE_SIZE,
    keyword: (search.get('keyword') ?? '').trim(),
  };
}

export function writeListParams(params: ListParams): URLSearchParams {
  const search = new URLSearchParams();
  if (params.page !== 1) search.set('page', String(params.page));
  if (params.pageSize !== DEFAULT_PAGE_SIZE) search.set('size', String(params.pageSize));
  if (params.keyword) search.set('keyword', params.keyword);
  return search;
}

export function toLimitOffset(page: number, pageSize: number): { limit: number; offset: number } {
  return { limit: pageSize, offset: (Math.max(1, page) - 1) * pageSize };
}

// The last page that still has rows; a page past it (after deletions, or a stale link) moves back to it.
export function lastPage(total: number, pageSize: number): number {
  return Math.max(1, Math.ceil(total / pageSize));
}

export function clampPage(page: number, pageSize: number, total: number): number {
  return Math.min(Math.max(1, page), lastPage(total, pageSize));
}

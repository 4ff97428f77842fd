// The one place that speaks HTTP to the server: it reads the reply envelope, sends the bearer token and reads
// the total of a paged list from X-Total-Count.

const LOGIN_PATH = '/api/auth/login';
const SESSION_PATH = '/api/auth/session';

export class ApiError extends Error {
  readonly status: number;
  readonly data: unknown;

  constructor(status: number, message: string, data?: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.data = data;
  }
}

export interface Page<T> {
  items: T[];
  total: number;
}

export type QueryValue = string | number | boolean | null | undefined;

export interface RequestOptions {
  query?: Record<string, QueryValue>;
  body?: unknown;
  signal?: AbortSignal;
  // The request carries a password typed for it, which the server refuses with 401 too: the session ends
  // only when the server says that it no longer stands.
  credentialCheck?: boolean;
}

export interface ClientOptions {
  baseUrl?: string;
  getToken: () => string | null;
  // Called when a request other than the sign-in itself is answered 401: the session is over (expired,
  // replaced by a password change, or lost).
  onUnauthorized?: () => void;
  fetchImpl?: typeof fetch;
}

export function buildUrl(baseUrl: string, path: string, query?: Record<string, QueryValue>): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value === undefined || value === null || value === '') continue;
    params.append(key, String(value));
  }
  const text = params.toString();
  return baseUrl + path + (text ? (path.includes('?') ? '&' : '?') + text : '');
}

// The total of a paged reply; a list without a readable total is a server or proxy fault, not an empty page.
export function readTotal(headers: Headers): number {
  const raw = headers.get('X-Total-Count');
  if (raw === null || !/^\d+$/.test(raw.trim())) {
    throw new ApiError(0, '服务器未返回列表总数（X-Total-Count）');
  }
  return Number(raw.trim());
}

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text();
  if (text === '') return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function fallbackMessage(status: number): string {
  if (status === 401) return '请先登录管理员会话';
  if (status === 404) return '请求的资源不存在';
  if (status === 413) return '提交的内容过大';
  if (status === 429) return '请求过于频繁，请稍后再试';
  if (status >= 500) return `服务器错误（HTTP ${status}）`;
  return `请求失败（HTTP ${status}）`;
}

// Unwraps {"success":true,"data":...}; every other reply becomes an ApiError with the server's own message.
export function unwrapEnvelope(status: number, body: unknown): unknown {
  const envelope = body as { success?: unknown; data?: unknown; message?: unknown; error?: unknown } | undefined;
  if (envelope && typeof envelope === 'object' && envelope.success === true && status < 400) {
    return envelope.data;
  }
  let message = fallbackMessage(status);
  if (envelope && typeof envelope === 'object') {
    if (typeof envelope.message === 'string' && envelope.message !== '') message = envelope.message;
    else if (envelope.error === 'not-found') message = fallbackMessage(404);
  }
  if (status < 400 && !(envelope && typeof envelope === 'object' && 'success' in envelope)) {
    message = '服务器返回了无法识别的内容';
  }
  throw new ApiError(status, message, envelope?.data);
}

export class ApiClient {
  private readonly baseUrl: string;
  private readonly options: ClientOptions;

  constructor(options: ClientOptions) {
    this.baseUrl = options.baseUrl ?? '';
    this.options = options;
  }

  private async fetchRaw(method: string, path: string, options: RequestOptions, accept: string) {
    const headers: Record<string, string> = { Accept: accept };
    const token = this.options.getToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    let body: string | undefined;
    if (options.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(options.body);
    }
    const doFetch = this.options.fetchImpl ?? fetch;
    let response: Response;
    try {
      response = await doFetch(buildUrl(this.baseUrl, path, options.query), {
        method,
        headers,
        body,
        signal: options.signal,
      });
    } catch (error) {
      if ((error as Error)?.name === 'AbortError') throw error;
      throw new ApiError(0, '无法连接服务器，请检查网络后重试');
    }
    if (response.status === 401 && path !== LOGIN_PATH) {
      if (!options.credentialCheck || !(await this.sessionStands(token))) this.options.onUnauthorized?.();
    }
    return response;
  }

  // Whether the server still accepts the token; a lost connection is no proof that it does not.
  private async sessionStands(token: string | null): Promise<boolean> {
    if (!token) return false;
    const doFetch = this.options.fetchImpl ?? fetch;
    try {
      const response = await doFetch(buildUrl(this.baseUrl, SESSION_PATH), {
        method: 'GET',
        headers: { Accept: 'application/json', Authorization: `Bearer ${token}` },
      });
      return response.status !== 401;
    } catch {
      return true;
    }
  }

  private async send(method: string, path: string, options: RequestOptions = {}) {
    const response = await this.fetchRaw(method, path, options, 'application/json');
    const parsed = await readBody(response);
    const data = unwrapEnvelope(response.status, parsed);
    return { data, response };
  }

  async request<T>(method: string, path: string, options?: RequestOptions): Promise<T> {
    const { data } = await this.send(method, path, options);
    return data as T;
  }

  get<T>(path: string, query?: Record<string, QueryValue>): Promise<T> {
    return this.request<T>('GET', path, { query });
  }
  post<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>('POST', path, { body: body ?? {} });
  }
  put<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>('PUT', path, { body: body ?? {} });
  }
  patch<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>('PATCH', path, { body: body ?? {} });
  }
  delete<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>('DELETE', path, { body });
  }

  // A list that the server pages: `limit` and `offset` go in the query, the total comes from X-Total-Count.
  async page<T>(path: string, query: Record<string, QueryValue> & { limit: number; offset: number }): Promise<Page<T>> {
    const { data, response } = await this.send('GET', path, { query });
    if (!Array.isArray(data)) throw new ApiError(response.status, '服务器返回的列表格式不正确');
    return { items: data as T[], total: readTotal(response.headers) };
  }

  // A list paged by `limit` and `offset` whose reply carries no total: one row more than the page is asked
  // for, and its presence tells whether a next page exists.
  async window<T>(path: string, query: Record<string, QueryValue> & { limit: number; offset: number }): Promise<Window<T>> {
    const data = await this.get<unknown>(path, { ...query, limit: query.limit + 1 });
    if (!Array.isArray(data)) throw new ApiError(200, '服务器返回的列表格式不正确');
    return { items: (data as T[]).slice(0, query.limit), more: data.length > query.limit };
  }

  // A file the server sends as an attachment; a refusal still comes as the JSON envelope.
  async download(path: string, query?: Record<string, QueryValue>): Promise<{ blob: Blob; fileName: string }> {
    const response = await this.fetchRaw('GET', path, { query }, '*/*');
    if (!response.ok) unwrapEnvelope(response.status, await readBody(response));
    return { blob: await response.blob(), fileName: attachmentName(response.headers) ?? 'download' };
  }
}

export interface Window<T> {
  items: T[];
  more: boolean;
}

// The file name of `Content-Disposition: attachment; filename="..."` (RFC 6266 filename* wins when present).
export function attachmentName(headers: Headers): string | null {
  const value = headers.get('Content-Disposition');
  if (!value) return null;
  const extended = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(value);
  if (extended) {
    try {
      return decodeURIComponent(extended[1].trim());
    } catch {
      // Fall through to the plain name.
    }
  }
  const plain = /filename\s*=\s*(?:"([^"]*)"|([^;\s]+))/.exec(value);
  const name = (plain?.[1] ?? plain?.[2] ?? '').trim();
  return name === '' ? null : name;
}

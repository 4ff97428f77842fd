import { describe, expect, it, vi } from 'vitest';
import { ApiClient, ApiError, attachmentName, buildUrl } from './client';

interface Call {
  url: string;
  init: RequestInit;
}

function fakeFetch(status: number, body: string, headers: Record<string, string> = {}) {
  const calls: Call[] = [];
  const impl = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
    calls.push({ url: String(url), init: init ?? {} });
    return new Response(body, { status, headers: { 'Content-Type': 'application/json', ...headers } });
  });
  return { calls, impl: impl as unknown as typeof fetch };
}

function client(fetchImpl: typeof fetch, token: string | null = 'tok-1', onUnauthorized = vi.fn()) {
  return { api: new ApiClient({ getToken: () => token, onUnauthorized, fetchImpl }), onUnauthorized };
}

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return error as ApiError;
  }
  throw new Error('the request did not fail');
}

describe('ApiClient requests', () => {
  it('sends the bearer token and a JSON body, and returns the data of a success envelope', async () => {
    const { calls, impl } = fakeFetch(201, '{"success":true,"data":{"id":7,"name":"总部"}}');
    const { api } = client(impl);
    const data = await api.post<{ id: number }>('/api/org/companies', { name: '总部' });
    expect(data).toEqual({ id: 7, name: '总部' });
    expect(calls[0].url).toBe('/api/org/companies');
    expect(calls[0].init.method).toBe('POST');
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers.Authorization).toBe('Bearer tok-1');
    expect(headers['Content-Type']).toBe('application/json');
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ name: '总部' });
  });

  it('sends no authorization header without a token', async () => {
    const { calls, impl } = fakeFetch(200, '{"success":true,"data":[]}');
    await client(impl, null).api.get('/api/health');
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBeUndefined();
  });

  it.each([
    ['a refusal keeps the server message', 409, '{"success":false,"message":"公司名称“总部”已存在"}', '公司名称“总部”已存在'],
    ['a validation error', 400, '{"success":false,"message":"员工姓名必填"}', '员工姓名必填'],
    ['the fall-through not-found envelope', 404, '{"success":false,"error":"not-found"}', '请求的资源不存在'],
    ['a server error without a body', 500, '', '服务器错误（HTTP 500）'],
    ['a proxy error page', 502, '<html>Bad Gateway</html>', '服务器错误（HTTP 502）'],
    ['a failure envelope with status 200', 200, '{"success":false,"message":"部门确认提交失败"}', '部门确认提交失败'],
    ['a reply that is no envelope', 200, '[1,2,3]', '服务器返回了无法识别的内容'],
    ['a rate limit', 429, '{"success":false,"message":"请求过于频繁，请稍后再试"}', '请求过于频繁，请稍后再试'],
  ])('turns %s into an ApiError', async (_name, status, body, message) => {
    const { impl } = fakeFetch(status, body);
    const error = await failure(client(impl).api.get('/api/x'));
    expect(error.status).toBe(status);
    expect(error.message).toBe(message);
  });

  it('keeps the data of a failure envelope that carries a result', async () => {
    const { impl } = fakeFetch(500, '{"success":false,"data":{"failed":["fields"]}}');
    const error = await failure(client(impl).api.post('/api/repair/run'));
    expect(error.data).toEqual({ failed: ['fields'] });
  });

  it.each([
    ['with the token', 'tok-1'],
    ['after the token was lost', null],
  ])('ends the session on a 401 to a request %s', async (_name, token) => {
    const { impl } = fakeFetch(401, '{"success":false,"message":"请先登录管理员会话"}');
    const { api, onUnauthorized } = client(impl, token);
    const error = await failure(api.get('/api/assets'));
    expect(error.status).toBe(401);
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it('reports a wrong sign-in without ending a session it does not have', async () => {
    const { impl } = fakeFetch(401, '{"success":false,"message":"管理员用户名或密码错误"}');
    const { api, onUnauthorized } = client(impl, null);
    const error = await failure(api.post('/api/auth/login', { username: 'admin', password: 'x' }));
    expect(error.message).toBe('管理员用户名或密码错误');
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it.each([
    ['keeps a session the server still accepts', 200, false],
    ['ends a session the server no longer accepts', 401, true],
  ])('on a refused typed password it %s', async (_name, sessionStatus, ended) => {
    const calls: string[] = [];
    const impl = (async (url: string | URL | Request) => {
      calls.push(String(url));
      return String(url) === '/api/auth/session'
        ? new Response(sessionStatus === 200 ? '{"success":true,"data":{"authenticated":true}}' : '{"success":false}', {
            status: sessionStatus,
          })
        : new Response('{"success":false,"message":"管理员用户名或密码不正确，已拒绝清空所有数据"}', { status: 401 });
    }) as unknown as typeof fetch;
    const { api, onUnauthorized } = client(impl);
    const error = await failure(
      api.request('POST', '/api/settings/demo-data/clear-all', { body: { username: 'admin', password: 'x' }, credentialCheck: true }),
    );
    expect([error.status, error.message]).toEqual([401, '管理员用户名或密码不正确，已拒绝清空所有数据']);
    expect(calls).toEqual(['/api/settings/demo-data/clear-all', '/api/auth/session']);
    expect(onUnauthorized).toHaveBeenCalledTimes(ended ? 1 : 0);
  });

  it('reports a connection failure in words', async () => {
    const impl = (async () => {
      throw new TypeError('fetch failed');
    }) as unknown as typeof fetch;
    const error = await failure(client(impl).api.get('/api/health'));
    expect(error.status).toBe(0);
    expect(error.message).toBe('无法连接服务器，请检查网络后重试');
  });
});

describe('ApiClient paging', () => {
  it('sends limit, offset and keyword and reads the total from X-Total-Count', async () => {
    const { calls, impl } = fakeFetch(200, '{"success":true,"data":[{"id":3},{"id":2}]}', { 'X-Total-Count': '42' });
    const page = await client(impl).api.page('/api/assets', { limit: 2, offset: 20, keyword: 'FIN' });
    expect(page).toEqual({ items: [{ id: 3 }, { id: 2 }], total: 42 });
    expect(calls[0].url).toBe('/api/assets?limit=2&offset=20&keyword=FIN');
  });

  it('leaves an empty keyword out of the query', async () => {
    const { calls, impl } = fakeFetch(200, '{"success":true,"data":[]}', { 'X-Total-Count': '0' });
    const page = await client(impl).api.page('/api/assets', { limit: 20, offset: 0, keyword: '' });
    expect(page.total).toBe(0);
    expect(calls[0].url).toBe('/api/assets?limit=20&offset=0');
  });

  it.each([
    ['missing', {}],
    ['not a number', { 'X-Total-Count': 'many' }],
    ['negative', { 'X-Total-Count': '-1' }],
  ])('refuses a page whose total header is %s', async (_name, headers) => {
    const { impl } = fakeFetch(200, '{"success":true,"data":[{"id":1}]}', headers);
    const error = await failure(client(impl).api.page('/api/assets', { limit: 20, offset: 0 }));
    expect(error.message).toContain('X-Total-Count');
  });

  it('refuses a page whose data is not a list', async () => {
    const { impl } = fakeFetch(200, '{"success":true,"data":{"id":1}}', { 'X-Total-Count': '1' });
    await failure(client(impl).api.page('/api/assets', { limit: 20, offset: 0 }));
  });
});

describe('buildUrl', () => {
  it('encodes values and skips empty ones', () => {
    expect(buildUrl('', '/api/org/people', { organizationId: 3, departmentId: undefined, q: '张 三&' })).toBe(
      '/api/org/people?organizationId=3&q=%E5%BC%A0+%E4%B8%89%26',
    );
    expect(buildUrl('http://h:1', '/x?a=1', { b: 2 })).toBe('http://h:1/x?a=1&b=2');
  });
});

describe('ApiClient lists without a total and downloads', () => {
  it('asks for one row more than a page and tells whether another page follows', async () => {
    const { calls, impl } = fakeFetch(200, '{"success":true,"data":[{"id":3},{"id":2},{"id":1}]}');
    const { api } = client(impl);
    expect(await api.window('/api/audit/logs', { limit: 2, offset: 4 })).toEqual({ items: [{ id: 3 }, { id: 2 }], more: true });
    expect(calls[0].url).toBe('/api/audit/logs?limit=3&offset=4');

    const last = fakeFetch(200, '{"success":true,"data":[{"id":1}]}');
    expect(await client(last.impl).api.window('/api/audit/logs', { limit: 2, offset: 6 })).toEqual({ items: [{ id: 1 }], more: false });
  });

  it('returns an attachment with its file name, and turns a refusal into the server message', async () => {
    const file = fakeFetch(200, 'a,b\r\n1,2\r\n', {
      'Content-Type': 'text/csv',
      'Content-Disposition': 'attachment; filename="zazidarore-assets.csv"',
    });
    const { api } = client(file.impl);
    const { blob, fileName } = await api.download('/api/export/assets.xlsx');
    expect(fileName).toBe('zazidarore-assets.csv');
    expect(await blob.text()).toBe('a,b\r\n1,2\r\n');
    expect((file.calls[0].init.headers as Record<string, string>).Authorization).toBe('Bearer tok-1');

    const refused = fakeFetch(404, '{"success":false,"message":"采集批次不存在"}');
    const error = await failure(client(refused.impl).api.download('/api/collection/batches/9/export.xlsx'));
    expect([error.status, error.message]).toEqual([404, '采集批次不存在']);

    const expired = fakeFetch(401, '{"success":false,"message":"请先登录"}');
    const session = client(expired.impl);
    await failure(session.api.download('/api/export/assets.xlsx'));
    expect(session.onUnauthorized).toHaveBeenCalledOnce();
  });

  it.each([
    ['attachment; filename="a b.csv"', 'a b.csv'],
    ['attachment; filename=plain.csv', 'plain.csv'],
    ["attachment; filename=\"x.csv\"; filename*=UTF-8''%E8%B5%84%E4%BA%A7.csv", '资产.csv'],
    ['attachment', null],
    [null, null],
  ])('reads the file name of %s', (value, expected) => {
    const headers = new Headers(value === null ? {} : { 'Content-Disposition': value });
    expect(attachmentName(headers)).toBe(expected);
  });
});

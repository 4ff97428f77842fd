// The operations pages of the console in a real browser against the real server: settings, batches and
// release tokens, runtime packages, exports and the audit trail.
import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { Server, fixture, launchBrowser, newPage, screenshot } from './harness';

const PASSWORD = 'Pf7-operations-check';
// A ZIP archive without entries: only its end-of-central-directory record.
const EMPTY_ZIP = Buffer.concat([Buffer.from('PK\x05\x06', 'latin1'), Buffer.alloc(18)]);

let server: Server;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  server = await Server.start();
  await server.signIn('zamek');
  expect((await server.call('PUT', '/api/settings', { adminPassword: PASSWORD })).status).toBe(200);
  await server.signIn(PASSWORD);
  const company = await server.create('/api/org/companies', { name: '华北分公司' });
  const department = await server.create('/api/org/departments', { organizationId: company.id, name: '财务部' });
  for (const name of ['赵敏', '钱坤']) {
    await server.create('/api/org/people', { organizationId: company.id, primaryDepartmentId: department.id, name });
  }
  expect((await server.upload(fixture('desktop'))).status).toBe(201);

  browser = await launchBrowser();
  page = await newPage(browser, { acceptDownloads: true });
  await page.goto(server.baseUrl + '/login');
  await page.getByLabel('密码').fill(PASSWORD);
  await page.getByRole('button', { name: '登录' }).click();
  await page.getByRole('heading', { name: '总览' }).waitFor();
});

beforeEach((context) => {
  context.onTestFailed(async () => {
    await screenshot(page, `failed-${context.task.name.replace(/[^\w\u4e00-\u9fff]+/g, '-')}`).catch(() => undefined);
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

const dialog = (title: string) => page.getByRole('dialog', { name: title });
const openDropdown = () => page.locator('.ant-select-dropdown:not(.ant-select-dropdown-hidden)');
const toast = (text: string) => page.locator('.ant-message').getByText(text);
const popconfirm = () => page.locator('.ant-popconfirm:not(.ant-popover-hidden)');

describe('operations pages', () => {
  it('shows the settings with the password redacted, refuses an invalid value and saves a valid one', async () => {
    await page.getByRole('menuitem', { name: '系统设置' }).click();
    await page.getByRole('heading', { name: '系统设置' }).waitFor();
    await page.getByText('***redacted***').waitFor();
    const retention = page.getByLabel('备份保留份数');
    await retention.fill('3000000000');
    await page.getByRole('button', { name: '保存设置' }).click();
    await page.getByRole('alert').getByText('数值超出允许范围: backupRetentionCount').waitFor();
    expect((await server.call('GET', '/api/settings')).json.data.backupRetentionCount).toBe(14);

    await retention.fill('30');
    await page.getByRole('button', { name: '保存设置' }).click();
    await toast('设置已保存').waitFor();
    expect((await server.call('GET', '/api/settings')).json.data.backupRetentionCount).toBe(30);
    await screenshot(page, 'console-settings');
  });

  it('creates a batch, issues its release tokens and revokes one after confirmation', async () => {
    await page.getByRole('menuitem', { name: '采集批次' }).click();
    await page.getByRole('button', { name: '新建批次' }).click();
    const form = dialog('新建批次');
    await form.getByLabel('公司', { exact: true }).click();
    await openDropdown().locator('.ant-select-item-option', { hasText: '华北分公司' }).click();
    await form.getByLabel('批次名称').fill('2025 年春季盘点');
    await form.getByRole('button', { name: '创建' }).click();
    await toast('批次已创建，纳入 2 人').waitFor();

    await page.locator('tr', { hasText: '2025 年春季盘点' }).getByRole('button', { name: '令牌与进度' }).click();
    const drawer = page.locator('.ant-drawer-content');
    await drawer.getByRole('button', { name: '签发发布令牌' }).click();
    await toast('发布令牌已签发，共 2 个').waitFor();
    await drawer.getByText('共 2 个令牌').waitFor();
    await expect.poll(() => drawer.locator('.ant-tag', { hasText: '有效' }).count()).toBe(2);

    const row = drawer.locator('tr', { hasText: '赵敏' });
    await row.getByRole('button', { name: '作废' }).click();
    await popconfirm().getByText('确定作废“赵敏”的发布令牌？').waitFor();
    await popconfirm().getByRole('button', { name: '作废' }).click();
    await toast('发布令牌已作废').waitFor();
    await row.getByText('已作废').waitFor();
    await screenshot(page, 'console-batch-tokens');

    const batches = (await server.call('GET', '/api/collection/batches')).json.data;
    const tokens = (await server.call('GET', `/api/collection/batches/${batches[0].id}/release-tokens`)).json.data;
    expect(Object.fromEntries(tokens.map((t: { personName: string; status: string }) => [t.personName, t.status]))).toEqual({
      赵敏: 'superseded',
      钱坤: 'active',
    });

    // The batch export carries the two planned people.
    const [download] = await Promise.all([page.waitForEvent('download'), drawer.getByRole('button', { name: '导出进度' }).click()]);
    expect(download.suggestedFilename()).toMatch(/^zazidarore-batch-all-.*\.csv$/);
    const text = readFileSync((await download.path())!, 'utf8');
    expect(text).toContain('赵敏');
    expect(text).toContain('钱坤');
    await page.keyboard.press('Escape');
  });

  it('uploads a runtime package from a file and activates it', async () => {
    await page.getByRole('menuitem', { name: '运行时包' }).click();
    await page.getByRole('button', { name: '上传运行时包' }).click();
    const form = dialog('上传运行时包');
    await form.getByLabel('版本', { exact: true }).fill('2.0.0');
    await form.locator('input[type=file]').setInputFiles({ name: 'kernel-2.0.0.zip', mimeType: 'application/zip', buffer: EMPTY_ZIP });
    await form.getByText('kernel-2.0.0.zip').waitFor();
    await form.getByRole('button', { name: '上传' }).click();
    await toast('运行时包 2.0.0 已上传，尚未启用').waitFor();

    // The same version again is refused with the server's words.
    await page.getByRole('button', { name: '上传运行时包' }).click();
    await form.getByLabel('版本', { exact: true }).fill('2.0.0');
    await form.locator('input[type=file]').setInputFiles({ name: 'kernel-2.0.0.zip', mimeType: 'application/zip', buffer: EMPTY_ZIP });
    await form.getByRole('button', { name: '上传' }).click();
    await form.getByRole('alert').getByText('该 runtime 版本已存在').waitFor();
    await form.getByRole('button', { name: '取消' }).click();

    const row = page.locator('tr', { hasText: 'kernel-2.0.0.zip' });
    await row.getByRole('button', { name: '激活' }).click();
    await popconfirm().getByRole('button', { name: '激活' }).click();
    await toast('已激活 2.0.0').waitFor();
    await row.getByText('使用中').waitFor();
    await screenshot(page, 'console-runtime-packages');

    const packages = (await server.call('GET', '/api/runtime/packages')).json.data;
    expect(packages.map((p: { version: string; isActive: boolean }) => [p.version, p.isActive])).toEqual([['2.0.0', true]]);
  });

  it('downloads the asset export', async () => {
    await page.getByRole('menuitem', { name: '导出与修复' }).click();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '导出资产台账' }).click(),
    ]);
    expect(download.suggestedFilename()).toBe('zazidarore-assets.csv');
    const text = readFileSync((await download.path())!, 'utf8');
    expect(text.split('\r\n').filter(Boolean).length).toBeGreaterThan(1);
    expect(text).toContain('FIN-WS-0142');
  });

  it('keeps master data and moves a domain record through an action', async () => {
    await page.getByRole('menuitem', { name: '主数据与扩展记录' }).click();
    await page.getByRole('button', { name: '新增存放位置' }).click();
    let form = dialog('新增存放位置');
    await form.getByLabel('编码').fill('LOC-01');
    await form.getByLabel('名称').fill('三楼机房');
    await form.getByRole('button', { name: '保存' }).click();
    await page.getByRole('cell', { name: '三楼机房' }).waitFor();

    await page.getByRole('tab', { name: '扩展记录' }).click();
    await page.getByRole('button', { name: '新增记录' }).click();
    form = dialog('新增记录');
    await form.locator('.ant-form-item', { hasText: '类型' }).locator('.ant-select-selector').click();
    await openDropdown().locator('.ant-select-item-option', { hasText: '耗材' }).click();
    await form.getByLabel('编码').fill('INK-1');
    await form.getByLabel('标题').fill('墨盒');
    await form.getByLabel('数量').fill('3');
    await form.getByRole('button', { name: '保存' }).click();
    const row = page.locator('tr', { hasText: 'INK-1' });
    await row.getByText('启用').waitFor();

    await row.getByRole('button', { name: /动作/ }).hover();
    await page.getByRole('menuitem', { name: '领用 → 处理中' }).click();
    const action = dialog('领用：墨盒');
    await action.getByLabel('领用数量').fill('2');
    await action.getByLabel('备注').fill('打印');
    await action.getByRole('button', { name: '确定' }).click();
    await toast('已记录').waitFor();
    await row.getByText('处理中').waitFor();
    await row.getByRole('cell', { name: '1', exact: true }).waitFor();
    await row.getByRole('button', { name: '记录' }).click();
    await page.locator('.ant-drawer-content').getByText('数量变化：-2').waitFor();
    await screenshot(page, 'console-domain-records');
    await page.keyboard.press('Escape');

    const records = (await server.call('GET', '/api/asset-domains')).json.data;
    expect(records.map((r: { code: string; status: string; quantity: number }) => [r.code, r.status, r.quantity])).toEqual([
      ['INK-1', 'processing', 1],
    ]);
  });

  it('groups the uploaded device, issues a task and shows it with its heartbeats', async () => {
    await page.getByRole('menuitem', { name: '设备分组与任务' }).click();
    await page.getByRole('button', { name: '新建分组' }).click();
    const form = dialog('新建分组');
    await form.getByLabel('分组名称').fill('财务终端');
    await form.getByLabel('设备').click();
    await openDropdown().locator('.ant-select-item-option', { hasText: 'FIN-WS-0142' }).click();
    await page.keyboard.press('Escape');
    await form.getByRole('button', { name: '保存' }).click();
    await toast('分组已保存').waitFor();
    const group = page.locator('tr', { hasText: '财务终端' });
    await group.getByRole('button', { name: '下发任务' }).click();
    await dialog('下发采集任务：财务终端').getByRole('button', { name: '下发' }).click();
    await toast('采集任务已下发').waitFor();
    await group.getByRole('button', { name: '查看任务' }).click();
    const task = page.locator('tr', { hasText: 'FIN-WS-0142' }).filter({ hasText: '财务终端' });
    await task.getByText('排队中').waitFor();

    const tasks = (await server.call('GET', '/api/collection/tasks')).json.data;
    expect(tasks).toHaveLength(1);
    await server.call('POST', `/api/collection/tasks/${tasks[0].id}/heartbeat`, { status: 'running', message: '开始采集' });
    await page.getByRole('button', { name: '刷新' }).click();
    await task.getByText('执行中').waitFor();
    await task.getByRole('button', { name: '心跳' }).click();
    await page.locator('.ant-drawer-content').getByText('开始采集').waitFor();
    await screenshot(page, 'console-scheduler');
    await page.keyboard.press('Escape');

    // Deactivating asks first.
    await page.getByRole('tab', { name: '设备分组' }).click();
    await group.getByRole('button', { name: '停用' }).click();
    await popconfirm().getByRole('button', { name: '停用' }).click();
    await toast('分组已停用').waitFor();
    expect((await server.call('GET', '/api/collection/device-groups')).json.data[0].status).toBe('inactive');
  });

  it('shows the publication, the release readiness and the collector log', async () => {
    await page.getByRole('menuitem', { name: '采集器发布与日志' }).click();
    await page.getByText('发布就绪检查').waitFor();
    const readiness = (await server.call('GET', '/api/settings/release-readiness')).json.data;
    await page.getByText(readiness.status === 'ready' ? '可以发布' : readiness.blockingMessage).waitFor();
    // The package activated above is what collectors get.
    await page.locator('.ant-descriptions-row', { hasText: '运行时' }).getByText('2.0.0').waitFor();
    // The test root has no collector template: the rebuild is refused, and the page says why in the server's words.
    expect(readiness.collectorTemplateOk).toBe(false);
    await page.getByRole('button', { name: '重建采集包' }).click();
    await page.getByRole('alert').getByText(/^采集包重建失败：/).waitFor();
    await screenshot(page, 'console-publication');
    await page.getByRole('tab', { name: '采集日志' }).click();
    await page.locator('tr', { hasText: 'upload-report' }).getByText('success').waitFor();
  });

  it('runs the repairs after confirmation and lists each result', async () => {
    await page.getByRole('menuitem', { name: '导出与修复' }).click();
    await page.getByRole('button', { name: '执行修复' }).click();
    await popconfirm().getByRole('button', { name: '执行' }).click();
    await toast('数据修复完成').waitFor();
    const results = page.locator('.ant-table-row');
    await results.nth(3).waitFor();
    expect(await results.count()).toBe(4);
    expect(await results.locator('.ant-tag', { hasText: '成功' }).count()).toBe(4);
    await results.filter({ hasText: '回填组织操作日志' }).getByText(/组织日志条数：\d+/).waitFor();
    await screenshot(page, 'console-maintenance');
  });

  it('shows what was done in the audit trail', async () => {
    await page.getByRole('menuitem', { name: '审计日志' }).click();
    await page.getByRole('cell', { name: '签发批次发布令牌' }).waitFor();
    await page.getByRole('cell', { name: '创建采集批次' }).waitFor();
    await screenshot(page, 'console-audit');
  });
});

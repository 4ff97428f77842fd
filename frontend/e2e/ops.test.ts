// The operations status with its manual backups, and the demo data set, in a real browser against the real
// server.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { Server, launchBrowser, newPage, screenshot } from './harness';

const PASSWORD = 'Pf7-ops-demo-check';

let server: Server;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  server = await Server.start();
  await server.signIn('zamek');
  expect((await server.call('PUT', '/api/settings', { adminPassword: PASSWORD })).status).toBe(200);
  await server.signIn(PASSWORD);
  const company = await server.create('/api/org/companies', { name: '真实公司' });
  await server.create('/api/assets', { computerName: 'REAL-PC-01' });
  expect(company.id).toBeGreaterThan(0);

  browser = await launchBrowser();
  page = await newPage(browser);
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
const toast = (text: string) => page.locator('.ant-message').getByText(text);
const popconfirm = () => page.locator('.ant-popconfirm:not(.ant-popover-hidden)');
const errorAlert = () => page.getByRole('alert');
const countRow = (label: string) => page.locator('.ant-table-row', { has: page.locator('td', { hasText: new RegExp(`^${label}$`) }) });

describe('operations status', () => {
  it('shows the installation and lists a backup created from the page, and the server refusal of one', async () => {
    await page.getByRole('menuitem', { name: '运维状态' }).click();
    await page.getByRole('heading', { name: '运维状态' }).waitFor();
    const status = (await server.call('GET', '/api/ops/status')).json.data;
    await page.getByText('运行中').waitFor();
    await page.getByText(String(status.backend.pid), { exact: true }).waitFor();
    await page.getByText(status.database.path, { exact: true }).first().waitFor();
    await page.getByText('每 6 小时', { exact: true }).waitFor();
    await page.getByText('等待首次运行').waitFor();
    await page.getByText('每 6 小时自动备份，保留最近 14 份').waitFor();
    await page.getByText('系统服务（已启用）').waitFor();
    await page.getByText('备份目录中还没有备份文件').waitFor();
    // The health counters: the one company and the one asset of the set-up.
    const organisation = page.locator('.ant-card', { has: page.locator('.ant-card-head-title', { hasText: /^组织$/ }) });
    await expect.poll(() => organisation.locator('.ant-statistic').first().textContent()).toBe('公司1');

    // A file where the backup folder belongs: the server refuses, and the page says why.
    const folder = join(server.root, 'backups', 'database');
    mkdirSync(join(server.root, 'backups'), { recursive: true });
    writeFileSync(folder, 'not a folder');
    await page.getByRole('button', { name: '创建备份' }).click();
    await errorAlert().getByText('创建数据库备份失败').waitFor();
    rmSync(folder);

    await page.getByRole('button', { name: '创建备份' }).click();
    await toast('已创建备份 zazidarore-db-manual-').waitFor();
    await expect(errorAlert().count()).resolves.toBe(0);
    const recent = (await server.call('GET', '/api/ops/status')).json.data.backup.recentBackups as { fileName: string }[];
    expect(recent).toHaveLength(1);
    const row = page.locator('.ant-table-row', { hasText: recent[0].fileName });
    await row.getByText('手动').waitFor();
    await screenshot(page, 'console-operations');
  });
});

describe('demo data', () => {
  it('loads the sample, which the asset list and the dashboard then show', async () => {
    // The asset list is cached before the load: only the refresh after it brings the sample in.
    await page.getByRole('menuitem', { name: '资产台账' }).click();
    await page.getByText('共 1 项').waitFor();

    await page.getByRole('menuitem', { name: '演示数据' }).click();
    await page.getByRole('heading', { name: '演示数据' }).waitFor();
    await page.getByText('未加载').waitFor();
    await page.getByRole('button', { name: '加载演示数据' }).click();
    await toast('演示数据已加载').waitFor();
    await page.getByText('已加载', { exact: true }).waitFor();
    await expect.poll(() => countRow('员工').locator('td').allTextContents()).toEqual(['员工', '24', '24']);
    await expect.poll(() => countRow('公司').locator('td').allTextContents()).toEqual(['公司', '4', '5']);

    // Loading twice is refused with the server's words.
    await page.getByRole('button', { name: '加载演示数据' }).click();
    await errorAlert().getByText('演示数据已经加载，如需重置请先清理演示数据').waitFor();
    await screenshot(page, 'console-demo-data');

    const total = Number((await server.call('GET', '/api/assets?limit=1&offset=0')).headers.get('X-Total-Count'));
    expect(total).toBeGreaterThan(24);
    await page.getByRole('menuitem', { name: '资产台账' }).click();
    await page.getByText(`共 ${total} 项`).waitFor();
    await page.getByPlaceholder('资产编号、设备名称、序列号或使用人').fill('IT-2026-0001');
    await page.getByPlaceholder('资产编号、设备名称、序列号或使用人').press('Enter');
    await page.getByText('IT-2026-0001').first().waitFor();

    await page.getByRole('menuitem', { name: '总览' }).click();
    const people = page.locator('.ant-statistic', { has: page.locator('.ant-statistic-title', { hasText: /^员工$/ }) });
    await expect.poll(() => people.locator('.ant-statistic-content').textContent()).toBe('24');
  });

  it('refuses to clear the sample while real data points at it, then clears it', async () => {
    const departments = (await server.call('GET', '/api/org/departments')).json.data as { id: number; organizationId: number; code: string }[];
    const sample = departments.find((d) => d.code === '9101');
    expect(sample).toBeDefined();
    const outsider = await server.create('/api/org/people', {
      organizationId: sample!.organizationId,
      primaryDepartmentId: sample!.id,
      name: '外来员工',
    });

    await page.getByRole('menuitem', { name: '演示数据' }).click();
    await page.getByRole('button', { name: '清理演示数据' }).click();
    await popconfirm().getByText('确定清理演示数据？').waitFor();
    await popconfirm().getByRole('button', { name: '清理' }).click();
    await errorAlert()
      .getByText('演示数据仍被非演示数据引用（员工、部门、资产或采集记录），请先解除这些引用后再清理演示数据')
      .waitFor();
    expect((await server.call('GET', '/api/settings/demo-data')).json.data.hasDemoData).toBe(true);

    expect((await server.call('DELETE', `/api/org/people/${outsider.id}`)).status).toBe(200);
    await page.getByRole('button', { name: '清理演示数据' }).click();
    await popconfirm().getByRole('button', { name: '清理' }).click();
    await toast('演示数据已清理').waitFor();
    await page.getByText('未加载').waitFor();
    await expect.poll(() => countRow('资产').locator('td').allTextContents()).toEqual(['资产', '0', '1']);

    // The real data stays, and the asset list shows it alone again.
    await page.getByRole('menuitem', { name: '资产台账' }).click();
    await page.getByText('共 1 项').waitFor();
    await page.getByText('REAL-PC-01').waitFor();
  });

  it('clears all business data only with the administrator password typed into the dialog', async () => {
    await page.getByRole('menuitem', { name: '演示数据' }).click();
    await page.getByRole('button', { name: '清空所有业务数据' }).click();
    const confirm = dialog('清空所有业务数据');
    await confirm.getByRole('button', { name: '确认清空' }).click();
    await confirm.getByRole('alert').getByText('请输入管理员用户名和密码后再执行清空').waitFor();

    await confirm.getByLabel('管理员用户名').fill('admin');
    await confirm.getByLabel('管理员密码').fill('not-the-password');
    await confirm.getByRole('button', { name: '确认清空' }).click();
    await confirm.getByRole('alert').getByText('管理员用户名或密码不正确，已拒绝清空所有数据').waitFor();
    await screenshot(page, 'console-demo-clear-all-refused');
    // The refused password did not end the session, and nothing was removed.
    expect(page.url()).toContain('/demo-data');
    expect((await server.call('GET', '/api/settings/demo-data')).json.data.businessCounts).toMatchObject({ companies: 1, assets: 1 });

    await confirm.getByLabel('管理员密码').fill(PASSWORD);
    await confirm.getByRole('button', { name: '确认清空' }).click();
    await toast('所有业务数据已清空').waitFor();
    await expect.poll(() => countRow('公司').locator('td').allTextContents()).toEqual(['公司', '0', '0']);
    expect((await server.call('GET', '/api/settings/demo-data')).json.data.businessCounts).toEqual({
      companies: 0,
      departments: 0,
      people: 0,
      assets: 0,
    });

    await page.getByRole('menuitem', { name: '资产台账' }).click();
    await page.getByText('暂无资产').waitFor();
  });
});

// The employee pages on a phone-sized screen: self-service release and department confirmation.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { Server, launchBrowser, newPage, screenshot } from './harness';

const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

let server: Server;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  // A collector executable of release size, so that the package counts as ready.
  server = await Server.start((root) => {
    mkdirSync(join(root, 'collector'), { recursive: true });
    writeFileSync(join(root, 'collector', 'dodav.exe'), Buffer.alloc(150_000, 0x4d));
  });
  await server.signIn('zamek');
  const company = await server.create('/api/org/companies', { name: '西南分公司' });
  const sales = await server.create('/api/org/departments', { organizationId: company.id, name: '销售部' });
  const east = await server.create('/api/org/departments', {
    organizationId: company.id,
    parentDepartmentId: sales.id,
    name: '华东销售组',
  });
  await server.create('/api/org/people', {
    organizationId: company.id,
    primaryDepartmentId: sales.id,
    name: '赵敏',
    metadata: { managedDepartmentIds: [sales.id] },
  });
  await server.create('/api/org/people', { organizationId: company.id, primaryDepartmentId: east.id, name: '钱进' });
  await server.create('/api/org/people', { organizationId: company.id, primaryDepartmentId: east.id, name: '孙丽' });
  browser = await launchBrowser();
  page = await newPage(browser, PHONE);
});

// A failing step leaves a picture of the page behind.
beforeEach((context) => {
  context.onTestFailed(async () => {
    await screenshot(page, `failed-${context.task.name.replace(/[^\w\u4e00-\u9fff]+/g, '-')}`).catch(() => undefined);
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

async function fitsTheScreen() {
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  expect(width).toBeLessThanOrEqual(390);
}

describe('public pages on a phone', () => {
  it('finds an employee by exact name and hands out the personal package', async () => {
    await page.goto(server.baseUrl + '/release');
    await page.getByRole('heading', { name: '领取专属采集包' }).waitFor();
    await fitsTheScreen();

    // Only the exact name matches.
    await page.getByLabel('姓名').fill('赵');
    await page.getByRole('button', { name: '查找' }).click();
    await page.getByText('至少输入 2 个字符后才能匹配').waitFor();
    await page.getByLabel('姓名').fill('赵敏敏');
    await page.getByRole('button', { name: '查找' }).click();
    await page.getByText('没有找到姓名为“赵敏敏”的在职员工').waitFor();

    await page.getByLabel('姓名').fill('赵敏');
    await page.getByRole('button', { name: '查找' }).click();
    await page.getByText('西南分公司 · 销售部').waitFor();
    await screenshot(page, 'public-release-search');
    await page.getByRole('button', { name: '是我，领取' }).click();

    await page.waitForURL(/\/release\?token=/);
    const token = new URL(page.url()).searchParams.get('token')!;
    await page.getByText('请直接下载并运行最新生成的专属采集 EXE').waitFor();
    const download = page.getByRole('link', { name: /下载专属采集包/ });
    const href = await download.getAttribute('href');
    expect(href).toMatch(new RegExp(`/api/public/release/${token.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/collector-package\\.exe$`));
    await fitsTheScreen();
    await screenshot(page, 'public-release-token');

    // The page's own address opens the same token view, as the link an employee keeps would.
    const again = await newPage(browser, PHONE);
    await again.goto(`${server.baseUrl}/release?token=${encodeURIComponent(token)}`);
    await again.getByText('赵敏').first().waitFor();
    await again.getByRole('link', { name: /下载专属采集包/ }).waitFor();
    await again.context().close();

    const reply = await server.call('GET', `/api/public/release/${token}`);
    expect(reply.json.data.personName).toBe('赵敏');
    expect(reply.json.data.downloadReady).toBe(true);
  });

  it('shows an unknown token as such', async () => {
    await page.goto(server.baseUrl + '/release?token=no-such-token');
    await page.getByText('发布令牌不存在').waitFor();
    await page.getByRole('link', { name: '重新领取' }).waitFor();
  });

  it('lets a department manager confirm one person and then several at once', async () => {
    await page.goto(server.baseUrl + '/department-confirm');
    await page.getByLabel('姓名').fill('赵敏');
    await page.getByRole('button', { name: '查找' }).click();
    await page.getByRole('button', { name: '是我，进入确认' }).click();
    await page.getByText('确认范围：').waitFor();
    await fitsTheScreen();

    const qian = page.locator('[data-person="钱进"]');
    await qian.getByText('有设备', { exact: true }).click();
    await qian.getByPlaceholder('备注（可选）').fill('笔记本一台');
    await qian.getByRole('button', { name: '确认', exact: true }).click();
    await page.locator('.ant-message').getByText('已确认 钱进').waitFor();
    await qian.getByText('赵敏 于').waitFor();
    await qian.locator('.ant-tag', { hasText: '有设备' }).waitFor();

    await page.locator('[data-person="孙丽"]').getByRole('checkbox').check();
    await page.locator('[data-person="赵敏"]').getByRole('checkbox').check();
    await page.getByText('已选 2 人').waitFor();
    const bulk = page.locator('.ant-card', { hasText: '批量确认' }).first();
    await bulk.getByText('无设备', { exact: true }).click();
    await bulk.getByRole('button', { name: '批量确认选中人员' }).click();
    await page.locator('.ant-message').getByText('已批量确认 2 人').waitFor();
    await fitsTheScreen();
    await screenshot(page, 'public-department-confirm');

    const search = await server.call('POST', '/api/public/department-confirm/search-person', { name: '赵敏' });
    const workspace = await server.call('POST', '/api/public/department-confirm/workspace', {
      selectionToken: search.json.data.candidates[0].selectionToken,
    });
    expect(workspace.json.data.summary).toMatchObject({ totalCount: 3, confirmedCount: 3, hasDeviceCount: 1, noDeviceCount: 2 });
    const states = Object.fromEntries(
      workspace.json.data.people.map((p: { personName: string; deviceState: string; note: string | null }) => [
        p.personName,
        [p.deviceState, p.note],
      ]),
    );
    expect(states).toEqual({ 赵敏: ['no-device', null], 钱进: ['has-device', '笔记本一台'], 孙丽: ['no-device', null] });
  });
});

// The administrator console in a real browser against the real server.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { Server, fixture, launchBrowser, newPage, screenshot } from './harness';

const NEW_PASSWORD = 'Pf7-console-check';

let server: Server;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  page = await newPage(browser);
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

const dialog = (title: string) => page.getByRole('dialog', { name: title });
const openDropdown = () => page.locator('.ant-select-dropdown:not(.ant-select-dropdown-hidden)');
const toast = (text: string) => page.locator('.ant-message').getByText(text);

async function choose(label: string, option: string, scope = page.locator('body')) {
  await scope.getByLabel(label, { exact: true }).click();
  await openDropdown().locator('.ant-select-item-option, .ant-select-tree-title', { hasText: option }).first().click();
}

describe('administrator console', () => {
  it('signs in, requires the built-in password to change, and then opens the dashboard', async () => {
    await page.goto(server.baseUrl + '/');
    await page.waitForURL('**/login');
    await page.getByLabel('密码').fill('wrong-password');
    await page.getByRole('button', { name: '登录' }).click();
    await page.getByText('管理员用户名或密码错误').waitFor();

    await page.getByLabel('密码').fill('zamek');
    await page.getByRole('button', { name: '登录' }).click();
    await page.getByText('当前使用的是初始密码').waitFor();
    // Nothing else is reachable until the password has changed.
    await page.goto(server.baseUrl + '/assets');
    await page.getByRole('heading', { name: '修改管理员密码' }).waitFor();

    await page.getByLabel('新密码', { exact: true }).fill(NEW_PASSWORD);
    await page.getByLabel('确认新密码').fill(NEW_PASSWORD);
    await page.getByRole('button', { name: '保存新密码' }).click();
    await page.getByRole('heading', { name: '资产台账' }).waitFor();
    await page.getByRole('menuitem', { name: '总览' }).click();
    await page.getByRole('heading', { name: '总览' }).waitFor();
    await page.getByText('正常').first().waitFor();

    // The old password no longer signs in; the new one does.
    expect((await server.call('POST', '/api/auth/login', { username: 'admin', password: 'zamek' })).status).toBe(401);
    await server.signIn(NEW_PASSWORD);
  });

  it('builds a company and a department and shows the server refusals', async () => {
    await page.getByRole('menuitem', { name: '组织架构' }).click();
    await page.getByRole('button', { name: '新增公司' }).click();
    await dialog('新增公司').getByLabel('公司名称').fill('华东总部');
    await dialog('新增公司').getByRole('button', { name: '保存' }).click();
    await toast('公司已创建').waitFor();
    await page.getByText('公司：华东总部').waitFor();

    await page.getByRole('button', { name: '新增部门' }).click();
    await dialog('新增部门').getByLabel('部门名称').fill('信息技术部');
    await dialog('新增部门').getByRole('button', { name: '保存' }).click();
    await page.getByText('部门：信息技术部').waitFor();
    await page.locator('.ant-tree').getByText('信息技术部').waitFor();

    // A second company of the same name is refused with the server's words.
    await page.getByRole('button', { name: '新增公司' }).click();
    await dialog('新增公司').getByLabel('公司名称').fill('华东总部');
    await dialog('新增公司').getByRole('button', { name: '保存' }).click();
    await dialog('新增公司').getByRole('alert').getByText('公司名称“华东总部”已存在（编码01）').waitFor();
    await dialog('新增公司').getByRole('button', { name: '取消' }).click();

    // A company that still holds a department cannot go.
    await page.locator('.ant-tree-node-content-wrapper', { hasText: '华东总部' }).click();
    await page.getByRole('button', { name: '删除', exact: true }).click();
    await page.locator('.ant-popconfirm').getByRole('button', { name: '删除' }).click();
    await toast('当前公司下仍有下级公司、部门、员工或历史业务数据').waitFor();
    await screenshot(page, 'console-organization');

    const companies = (await server.call('GET', '/api/org/companies')).json.data;
    expect(companies.map((c: { name: string }) => c.name)).toEqual(['华东总部']);
  });

  it('adds two people and shows the duplicate refusal', async () => {
    await page.getByRole('menuitem', { name: '员工' }).click();
    for (const name of ['王芳', '李强']) {
      await page.getByRole('button', { name: '新增员工' }).click();
      const form = dialog('新增员工');
      await choose('公司', '华东总部', form);
      await choose('所属部门', '信息技术部', form);
      await form.getByLabel('姓名').fill(name);
      await form.getByRole('button', { name: '保存' }).click();
      await toast('员工已创建').last().waitFor();
      await page.getByRole('cell', { name, exact: true }).waitFor();
    }
    await page.getByText('共 2 人').waitFor();

    await page.getByRole('button', { name: '新增员工' }).click();
    const form = dialog('新增员工');
    await choose('公司', '华东总部', form);
    await choose('所属部门', '信息技术部', form);
    await form.getByLabel('姓名').fill('王芳');
    await form.getByRole('button', { name: '保存' }).click();
    await form.getByRole('alert').getByText('姓名“王芳”已与员工「王芳（工号 001，部门 信息技术部，公司 华东总部）」冲突').waitFor();
    await form.getByRole('button', { name: '取消' }).click();
    await screenshot(page, 'console-people');

    const people = (await server.call('GET', '/api/org/people')).json.data;
    expect(people.map((p: { name: string; employeeNo: string }) => `${p.employeeNo} ${p.name}`)).toEqual(['001 王芳', '002 李强']);
  });

  it('lists an uploaded report and shows its detail and change history', async () => {
    const first = await server.upload(fixture('desktop'));
    expect(first.status).toBe(201);
    const assetId = first.json.data.assetId as number;

    await page.getByRole('menuitem', { name: '资产台账' }).click();
    await page.getByText('共 3 项').waitFor();
    await page.locator('tr', { hasText: 'FIN-WS-0142' }).getByRole('button', { name: '详情' }).click();
    await page.waitForURL(`**/assets/${assetId}`);
    await page.getByRole('heading', { name: /FIN-WS-0142/ }).waitFor();
    await page.getByText('Microsoft Windows').first().waitFor();
    await page.getByRole('tab', { name: '配置变化（1）' }).click();
    await page.getByText('首次采集').first().waitFor();

    // The same machine with one memory module less.
    const second = fixture('desktop');
    second.collectedAt = '2025-04-02T08:00:00Z';
    const ram = second.payload.ramInfo;
    ram.modules = ram.modules.slice(0, 1);
    ram.physicallyInstalledBytes /= 2;
    ram.totalBytes /= 2;
    ram.usedSlotCount = 1;
    const again = await server.upload(second);
    expect(again.json.data.assetId).toBe(assetId);

    await page.reload();
    await page.getByRole('tab', { name: '配置变化（2）' }).click();
    const latest = page.locator('.ant-timeline-item').first();
    await latest.getByText('共 10 项变化').waitFor();
    await latest.getByText('删除 8').waitFor();
    await latest.getByText('修改 2').waitFor();
    const total = latest.locator('tr', { hasText: '总容量' });
    await total.getByText('修改').waitFor();
    await total.getByText('32.0 GB').waitFor();
    await total.getByText('16.0 GB').waitFor();
    await latest.locator('tr', { hasText: '内存2 序列号' }).getByText('2A1F93D7').waitFor();
    await screenshot(page, 'console-asset-history');

    await page.getByRole('tab', { name: '采集快照（2）' }).click();
    await page.getByText('原始数据').first().click();
    await page.locator('pre').first().getByText(/FIN-WS-0142/).first().waitFor();
    await page.getByRole('tab', { name: /部件/ }).click();
    await page.getByRole('cell', { name: 'W77-MB' }).waitFor();
    await screenshot(page, 'console-asset-detail');
  });

  it('changes the status of two assets at once after confirmation', async () => {
    await page.goto(server.baseUrl + '/assets');
    await page.getByText('共 3 项').waitFor();
    for (const name of ['VST VST 27A1', 'Vistarel VST 24B2']) {
      await page.locator('tr', { hasText: name }).locator('.ant-checkbox-input').check();
    }
    await page.getByText('已选 2 项').waitFor();
    await page.locator('.ant-select', { hasText: '选择目标状态' }).click();
    await openDropdown().locator('.ant-select-item-option', { hasText: '报废' }).click();
    await page.getByRole('button', { name: '批量改状态' }).click();
    await page.locator('.ant-modal-confirm').getByText('确定将选中的 2 项资产改为“报废”？').waitFor();
    await page.locator('.ant-modal-confirm').getByRole('button', { name: '确定' }).click();
    await toast('已更新 2 项资产的状态').waitFor();
    await page.locator('tr', { hasText: 'VST VST 27A1' }).getByText('报废').waitFor();

    const assets = (await server.call('GET', '/api/assets')).json.data as { computerName: string; status: string }[];
    expect(Object.fromEntries(assets.map((a) => [a.computerName, a.status]))).toEqual({
      'FIN-WS-0142': 'active',
      'VST VST 27A1': 'retired',
      'Vistarel VST 24B2': 'retired',
    });
    await screenshot(page, 'console-assets');
  });

  it('creates a manual asset and pages the register on the server', async () => {
    await page.getByRole('button', { name: '手工新增资产' }).click();
    const form = dialog('手工新增资产');
    await form.getByLabel('设备名称').fill('HR-LT-01');
    await form.getByLabel('CPU').fill('Corvex Stratos 2210');
    await choose('使用人', '李强', form);
    await form.getByRole('button', { name: '保存' }).click();
    await toast('资产已创建').waitFor();
    await page.locator('tr', { hasText: 'HR-LT-01' }).getByText('已分配').waitFor();

    for (let i = 0; i < 21; i += 1) await server.create('/api/assets', { computerName: `PAGE-${String(i).padStart(2, '0')}` });
    // 25 assets: the third page of ten holds the last five, in the server's order.
    await page.goto(server.baseUrl + '/assets?size=10&page=3');
    await page.getByText('共 25 项').waitFor();
    await expect.poll(() => page.locator('.ant-table-tbody tr.ant-table-row').count()).toBe(5);
    await page.locator('.ant-pagination-item-2').click();
    await page.waitForURL(/page=2/);
    await expect.poll(() => page.locator('.ant-table-tbody tr.ant-table-row').count()).toBe(10);

    await page.getByPlaceholder('资产编号、设备名称、序列号或使用人').fill('page-1');
    await page.getByPlaceholder('资产编号、设备名称、序列号或使用人').press('Enter');
    await page.getByText('共 10 项').waitFor();

    await page.getByRole('menuitem', { name: '总览' }).click();
    await page.locator('.ant-statistic', { hasText: '资产' }).first().getByText('25').waitFor();
    await page.getByText('近 30 天共 2 次成功上传').waitFor();
    await page.locator('canvas').first().waitFor();
    await screenshot(page, 'console-dashboard');
  });

  it('returns to the sign-in page when the session is no longer accepted', async () => {
    await page.evaluate(() => {
      const stored = JSON.parse(localStorage.getItem('tavik.session') ?? '{}');
      localStorage.setItem('tavik.session', JSON.stringify({ ...stored, token: 'forged.token' }));
    });
    await page.goto(server.baseUrl + '/assets');
    await page.waitForURL('**/login');
    await page.getByRole('button', { name: '登录' }).waitFor();
  });
});

// Runs the real server binary on a temporary root with the built front end, and drives Debian's chromium
// (headless) through playwright-core.
import { spawn, type ChildProcess } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContextOptions, type Page } from 'playwright-core';

const here = new URL('.', import.meta.url).pathname;
const repo = resolve(here, '../..');

export const serverBinary = process.env.TAVIK_SERVER_BIN ?? join(repo, 'build/tavikasset-native-service');
export const webDir = process.env.TAVIK_WEB_DIR ?? join(repo, 'build/frontend-web');
export const artifactsDir = process.env.TAVIK_ARTIFACTS ?? join(repo, 'build/browser-artifacts');
export const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
export const fixturesDir = join(repo, 'tests/fixtures/reports');

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const address = probe.address();
      probe.close(() => (typeof address === 'object' && address ? done(address.port) : fail(new Error('no port'))));
    });
  });
}

function canConnect(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });
}

export interface Json {
  [key: string]: any; // eslint-disable-line @typescript-eslint/no-explicit-any
}

export class Server {
  readonly root: string;
  readonly port: number;
  private child: ChildProcess | null = null;
  private output = '';
  token = '';

  private constructor(root: string, port: number) {
    this.root = root;
    this.port = port;
  }

  // `prepare` writes into the root before the start.
  static async start(prepare?: (root: string) => void): Promise<Server> {
    if (!existsSync(serverBinary)) throw new Error(`server binary missing: ${serverBinary}`);
    if (!existsSync(join(webDir, 'index.html'))) throw new Error(`front end not built: ${webDir}`);
    const root = mkdtempSync(join(tmpdir(), 'tavik-browser-'));
    const [port, trayPort] = [await freePort(), await freePort()];
    writeFileSync(join(root, 'zazidarore-native.ini'), `[runtime]\nwebPort=${port}\ntraySocketPort=${trayPort}\n`);
    cpSync(webDir, join(root, 'web'), { recursive: true });
    prepare?.(root);
    const server = new Server(root, port);
    const child = spawn(serverBinary, ['--console', '--root', root], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout?.on('data', (chunk) => (server.output += String(chunk)));
    child.stderr?.on('data', (chunk) => (server.output += String(chunk)));
    server.child = child;
    const deadline = Date.now() + 30_000;
    while (!(await canConnect(port))) {
      if (child.exitCode !== null || Date.now() > deadline) {
        throw new Error(`server did not start (exit ${child.exitCode}):\n${server.output}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    return server;
  }

  get baseUrl(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  sharedSecret(): string {
    return JSON.parse(readFileSync(join(this.root, 'zazidarore.config.json'), 'utf8')).sharedSecret as string;
  }

  async call(method: string, path: string, body?: unknown, headers: Record<string, string> = {}) {
    const response = await fetch(this.baseUrl + path, {
      method,
      headers: {
        'Content-Type': 'application/json',
        ...(this.token ? { Authorization: `Bearer ${this.token}` } : {}),
        ...headers,
      },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await response.text();
    let json: Json = {};
    try {
      json = JSON.parse(text) as Json;
    } catch {
      // Not JSON: the caller looks at the status.
    }
    return { status: response.status, json, headers: response.headers };
  }

  // Signs in through the API, for the set-up of tests that are not about signing in.
  async signIn(password: string): Promise<void> {
    const reply = await this.call('POST', '/api/auth/login', { username: 'admin', password });
    if (reply.status !== 200) throw new Error(`sign-in failed: ${JSON.stringify(reply.json)}`);
    this.token = reply.json.data.token as string;
  }

  async create(path: string, body: unknown): Promise<Json> {
    const reply = await this.call('POST', path, body);
    if (reply.status !== 201) throw new Error(`${path}: ${reply.status} ${JSON.stringify(reply.json)}`);
    return reply.json.data as Json;
  }

  // A collector's upload with the shared secret.
  upload(report: unknown) {
    return this.call('POST', '/api/collector/report', report, { 'x-shared-secret': this.sharedSecret() });
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

export function fixture(name: string): Json {
  return JSON.parse(readFileSync(join(fixturesDir, `${name}.json`), 'utf8')) as Json;
}

export function launchBrowser(): Promise<Browser> {
  // Root may not use chromium's sandbox; the pages are our own.
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
}

export async function newPage(browser: Browser, options: BrowserContextOptions = {}): Promise<Page> {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1366, height: 900 }, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  return page;
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true });
}

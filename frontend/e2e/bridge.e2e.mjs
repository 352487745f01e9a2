// Drives the real application from headless Chromium: starts `quorix` in a private HOME,
// opens the hub's bridge test page and checks a command round trip and back-end events.
// Usage: node e2e/bridge.e2e.mjs <path to the quorix executable>
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium } from './browser.mjs';

const quorix = process.argv[2];
assert.ok(quorix && existsSync(quorix), 'usage: bridge.e2e.mjs <quorix executable>');

const home = mkdtempSync(join(tmpdir(), 'quorix-e2e-'));
const app = spawn(quorix, ['--headless'], { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'inherit'] });
const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));

async function discovery() {
  const file = join(home, '.quorix', 'bridge.json');
  for (let i = 0; i < 200; i++) {
    if (existsSync(file)) return JSON.parse(readFileSync(file, 'utf8'));
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the application wrote no bridge.json within 20 s');
}

let browser;
try {
  const { port, token } = await discovery();
  browser = await launchChromium(['--disable-gpu']);
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${port}/?label=hub&token=${token}#/bridge-test`);

  // A command answered by the back-end.
  await page.waitForSelector('[data-testid=platform]', { timeout: 15000 });
  assert.equal((await page.textContent('[data-testid=platform]')).trim(), '"macos"');

  // An event the back-end pushes: the window's new state after a window operation.
  await page.evaluate(() => window.quorixBridge.invoke('plugin:window|show'));
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-testid=event]')]
      .some((e) => e.textContent.includes('"window:state"') && e.textContent.includes('"visible":true')),
    null, { timeout: 15000 });
  console.log('bridge e2e: command answered, back-end events received');
} finally {
  if (browser) await browser.close();
  app.kill('SIGTERM');
  const { code } = await exited;
  rmSync(home, { recursive: true, force: true });
  assert.equal(code, 0, `quorix exited with ${code}`);
}

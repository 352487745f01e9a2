// The agent runtime that ships with the application, end to end: the application installs it
// through its install commands from the release the build made (no release host, no
// QUORIX_PELION_BIN), starts it, and drives it from the agent workspace view. Loopback stand-ins:
// the backend service (service configuration and token), the voice assistant's dialog service
// (it hands typed text to the agent) and a scripted chat-completions model behind the
// application's model proxy. Covers: a typed task whose agent delegates to a sub-agent that
// writes a file in the workspace after the permission question, answered in the view; the
// sub-agent's tool progress reaching the page through the runtime's progress plugin and the
// desktop MCP server's progress route; a question about a long command showing all of it; a
// search with a runaway pattern cancelled from the view, after which the next task is taken; a
// scheduled task run once; a scheduled task whose standing grant lets its unattended run write a
// file without a question, and one without the grant whose question expires (shortened through
// the environment after a restart), which ends the run failed with the reason and a
// notification. Screenshots go to the folder given as the second argument.
// Usage: node e2e/runtime.e2e.mjs <quorix executable> [screenshot folder]
import { spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { launchChromium, signIn } from './browser.mjs'
import WebSocket from 'ws'
import { BridgeClient } from '../src/bridge/client.js'
import { AppProcess } from './app_process.mjs'
import { startTaskDialogService } from './dialog_service.mjs'
import { waiter } from './wait.mjs'

const quorix = process.argv[2]
const shots = process.argv[3] ?? join(tmpdir(), 'quorix-runtime-screenshots')
assert.ok(quorix && existsSync(quorix), 'usage: runtime.e2e.mjs <quorix executable> [screenshot folder]')
mkdirSync(shots, { recursive: true })

const waitFor = waiter(90000)
const here = dirname(fileURLToPath(import.meta.url))
const scriptedModel = join(here, '..', '..', 'runabout', 'tests', 'scripted_model.py')

const home = mkdtempSync(join(tmpdir(), 'quorix-runtime-'))
const dataDir = join(home, '.quorix')
const VERSION = '0.15.2-build1'
const TASK = '写一份本周周报'
const LONG_COMMAND = `echo ${Array.from({ length: 150 }, (_, i) => `part${i}`).join(' ')} > LONG-END.txt`

// ---- the model: the task is delegated, the sub-agent writes the file, both report back ---------
const requestLog = join(home, 'model-requests.jsonl')
writeFileSync(
  join(home, 'script.json'),
  JSON.stringify([
    { match: TASK, tool_calls: [{ name: 'delegate_task', arguments: { task: 'SUBTASK 把周报写进 weekly.txt' } }] },
    { match: 'SUBTASK', tool_calls: [{ name: 'write_file', arguments: { path: 'weekly.txt', content: '本周完成了三件事' } }] },
    { match: 'weekly.txt', text: ['子任务完成'] },
    { match: '子任务完成', text: ['周报已写好，', '放在 weekly.txt。'] },
    { match: 'SCHEDULED', text: ['定时任务完成'], repeat: true },
    { match: 'LONGCMD', tool_calls: [{ name: 'run_command', arguments: { command: LONG_COMMAND } }] },
    { match: 'refused permission', text: ['没有运行。'] },
    { match: 'RUNAWAY', tool_calls: [{ name: 'search_files', arguments: { pattern: '(a+)+$' } }] },
    { match: 'AFTERCANCEL', text: ['又能接任务了。'] },
    { match: 'GRANTED', tool_calls: [{ name: 'write_file', arguments: { path: 'daily.txt', content: '今日无事' } }] },
    { match: 'daily.txt', text: ['日报已写好'] },
    { match: 'UNGRANTED', tool_calls: [{ name: 'write_file', arguments: { path: 'notes.txt', content: '不该写' } }] },
    { match: 'notes.txt', text: ['不该到这里'] },
  ]),
)
const modelProcess = spawn('python3', [scriptedModel, join(home, 'script.json'), join(home, 'model.port'), requestLog], {
  stdio: ['ignore', 'inherit', 'inherit'],
})
const modelPort = await waitFor(() => (existsSync(join(home, 'model.port')) ? readFileSync(join(home, 'model.port'), 'utf8') : null), 'the scripted model')
const modelRequests = () =>
  existsSync(requestLog) ? readFileSync(requestLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []

const binDir = join(home, 'bin')
mkdirSync(binDir)
writeFileSync(join(binDir, 'xdg-open'), '#!/bin/sh\nexit 0\n')
chmodSync(join(binDir, 'xdg-open'), 0o755)

// ---- the dialog service: answers typed text and hands it to the agent as a task --------------
const dialog = await startTaskDialogService()
const dialogUrl = dialog.url

// ---- the backend service: its agent relay is the scripted model (through the model proxy) -----
const backend = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname
  const json = (status, value) => {
    res.writeHead(status, { 'content-type': 'application/json' })
    res.end(JSON.stringify(value))
  }
  const token = { token: 'pemu-1', iat: Math.floor(Date.now() / 1000), exp: 4_000_000_000 }
  if (path === '/api/v1/config/services')
    return json(200, {
      dialog: { provider: 'dialog', base_url: dialogUrl, api_key: '', model: '' },
      agent: { provider: 'relay', base_url: `http://127.0.0.1:${modelPort}`, api_key: '', model: 'agent-model' },
      pemu_token: token,
    })
  if (path === '/api/v1/config/pemu_token') return json(200, token)
  json(404, { error: 'not here' })
})
await new Promise((r) => backend.listen(0, '127.0.0.1', r))
const backendUrl = `http://127.0.0.1:${backend.address().port}`

const env = { ...process.env, HOME: home, PATH: `${binDir}:${process.env.PATH}`, DISPLAY: ':987', QUORIX_API_BASE_URL: backendUrl }
delete env.QUORIX_PELION_BIN
delete env.QUORIX_PELION_RELEASE_URL
const quorixApp = new AppProcess(quorix, dataDir, waitFor)

let browser
let peer
try {
  const bridge = await quorixApp.start(env)
  peer = new BridgeClient({ url: `ws://127.0.0.1:${bridge.port}/ipc?label=card-window&token=${bridge.token}`, label: 'card-window', WebSocketImpl: WebSocket })
  peer.connect()
  await signIn(peer)

  assert.equal((await peer.invoke('pelion_install_status')).installed, false)

  browser = await launchChromium(['--disable-gpu', '--disable-background-timer-throttling', '--disable-renderer-backgrounding'])
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage()
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`))
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) })
  const texts = (selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()))
  await page.goto(`http://127.0.0.1:${bridge.port}/?label=hub&token=${bridge.token}#/bram`)
  await page.waitForSelector('[data-testid=bram-input]')

  // ---- the view's install button puts the build's release in place and activates it ----------
  await page.click('[data-testid=bram-runtime-install]')
  await page.waitForSelector(`[data-testid=bram-runtime-version] >> text=${VERSION}`)
  const status = await peer.invoke('pelion_install_status')
  assert.deepEqual([status.installed, status.active_version], [true, VERSION])
  assert.equal(readFileSync(join(dataDir, 'pelion', VERSION, 'VERSION'), 'utf8').trim(), VERSION)
  await shot('runtime-installed')

  // ---- a typed task: the runtime delegates, the sub-agent writes the file ----------------------
  await page.fill('[data-testid=bram-input]', TASK)
  await page.click('[data-testid=bram-send]')
  // The sub-agent's write asks first; the question is answered in the view.
  const question = await page.waitForSelector('[data-testid=bram-question][data-state=open]', { timeout: 90000 })
  assert.ok((await question.textContent()).includes('weekly.txt'))
  assert.deepEqual(await texts('[data-testid=bram-question] [data-testid=bram-option]'), ['允许一次', '始终允许', '拒绝', '始终拒绝'])
  assert.ok(!existsSync(join(dataDir, 'pelion', 'workspace', 'weekly.txt')), 'nothing is written before the answer')
  await shot('runtime-question')
  await page.click('[data-testid=bram-question] [data-testid=bram-option]:text("允许一次")')
  await page.waitForSelector('[data-testid=bram-question][data-state=answered]')
  await page.waitForSelector('[data-testid=bram-message][data-id^="sub-"][data-state=done]', { timeout: 90000 })
  await waitFor(async () => (await texts('[data-testid=bram-message][data-id^="sub-"] [data-testid=bram-text]')).join('').includes('周报已写好，放在 weekly.txt。'), 'the agent\'s final text')
  assert.equal(readFileSync(join(dataDir, 'pelion', 'workspace', 'weekly.txt'), 'utf8'), '本周完成了三件事')
  const afterWrite = modelRequests().find((r) => JSON.stringify(r.body.messages.at(-1)).includes('wrote'))
  assert.ok(afterWrite, 'the sub-agent got the result of its write')
  // The runtime reached the model through the application's proxy, with the user's token.
  assert.ok(modelRequests().every((r) => r.path === '/v1/llm/chat/completions' && r.auth === 'Bearer pemu-1'))
  // The sub-agent's tool calls reached the page through the progress plugin and the hook route.
  const subTool = await page.waitForSelector('[data-testid=bram-tool] >> text=↳ write_file')
  assert.ok(subTool, 'the sub-agent tool shows in the conversation')
  const toolNames = await texts('[data-testid=bram-message][data-id^="sub-"] [data-testid=bram-tool]')
  assert.ok(toolNames.some((t) => t.includes('委派子任务')), `tools shown: ${toolNames.join(' | ')}`)
  await shot('runtime-delegated-task')

  // ---- a long command: the question shows all of it, folded and scrollable --------------------
  const lastText = async () => (await texts('[data-testid=bram-message] [data-testid=bram-text]')).join('\n')
  // A task's text arrives before its turn has ended; the next task is taken once the view shows
  // nothing running (until then the assistant answers that a task is still running).
  const nothingRunning = () => page.waitForSelector('[data-testid=bram-cancel]', { state: 'detached', timeout: 90000 })
  await page.fill('[data-testid=bram-input]', 'LONGCMD 运行一下')
  await page.click('[data-testid=bram-send]')
  const open = '[data-testid=bram-question][data-state=open]'
  await page.waitForSelector(open, { timeout: 90000 })
  const shown = await page.$eval(`${open} [data-testid=bram-question-text]`, (e) => ({
    text: e.textContent,
    overflow: getComputedStyle(e).overflowY,
    folded: e.scrollWidth <= e.clientWidth,
  }))
  assert.ok(shown.text.includes(LONG_COMMAND), `the question shows: ${shown.text}`)
  assert.equal(shown.overflow, 'auto')
  assert.ok(shown.folded, 'long lines of the command are folded')
  await shot('runtime-long-command-question')
  await page.click(`${open} [data-testid=bram-option]:text-is("拒绝")`)
  await waitFor(async () => (await lastText()).includes('没有运行。'), 'the answer after the refusal')
  await nothingRunning()
  assert.ok(!existsSync(join(dataDir, 'pelion', 'workspace', 'LONG-END.txt')), 'the refused command did not run')

  // ---- a search whose pattern runs away is cancelled, and the next task is taken ---------------
  writeFileSync(join(dataDir, 'pelion', 'workspace', 'runaway.txt'), `${'a'.repeat(40)}b\n`)
  await page.fill('[data-testid=bram-input]', 'RUNAWAY 搜一下')
  await page.click('[data-testid=bram-send]')
  await page.waitForSelector('[data-testid=bram-tool][data-state=input-available]', { timeout: 90000 })
  await page.click('[data-testid=bram-cancel]')
  await nothingRunning()
  await page.fill('[data-testid=bram-input]', 'AFTERCANCEL 再来一个')
  await page.click('[data-testid=bram-send]')
  await waitFor(async () => (await lastText()).includes('又能接任务了。'), 'the task after the cancel')
  await nothingRunning()
  await shot('runtime-after-cancel')

  // ---- a scheduled task, run once ---------------------------------------------------------------
  await page.click('[data-testid=bram-tab-tasks]')
  await page.click('[data-testid=bram-task-new]')
  await page.fill('[data-testid=bram-task-name]', '晨报')
  await page.fill('[data-testid=bram-task-instruction]', 'SCHEDULED 汇总昨天的消息')
  await page.selectOption('[data-testid=bram-task-kind]', 'weekly')
  await page.fill('[data-testid=bram-task-time]', '08:30')
  await page.click('[data-testid=bram-task-save]')
  await page.waitForSelector('[data-testid=bram-task]')
  await page.click('[data-testid=bram-task] td.row button >> nth=0')
  const finished = await waitFor(() => {
    const stored = JSON.parse(readFileSync(join(dataDir, 'bram_tasks.json'), 'utf8'))
    const run = stored.tasks[0]?.last_run
    return run && run.status !== 'running' ? run : null
  }, 'the scheduled run to finish')
  assert.equal(finished.status, 'success', JSON.stringify(finished))
  assert.ok(modelRequests().some((r) => JSON.stringify(r.body.messages).includes('SCHEDULED 汇总昨天的消息')))
  await shot('runtime-scheduled-run')

  // ---- a task with the standing grant writes its file unattended --------------------------------
  await page.click('[data-testid=bram-task-new]')
  await page.fill('[data-testid=bram-task-name]', '日报')
  await page.fill('[data-testid=bram-task-instruction]', 'GRANTED 把日报写进 daily.txt')
  await page.check('[data-testid=bram-task-grant]')
  await page.click('[data-testid=bram-task-save]')
  const grantedRow = '[data-testid=bram-task]:has-text("日报")'
  await page.waitForSelector(`${grantedRow} [data-testid=bram-task-granted]`)
  const questionsBefore = await page.$$eval('[data-testid=bram-question]', (els) => els.length)
  await page.click(`${grantedRow} td.row button >> nth=0`)
  const granted = await waitFor(() => {
    const stored = JSON.parse(readFileSync(join(dataDir, 'bram_tasks.json'), 'utf8'))
    const task = stored.tasks.find((t) => t.name === '日报')
    return task?.last_run && task.last_run.status !== 'running' ? task : null
  }, 'the granted run to finish')
  assert.equal(granted.standing_grant, true)
  assert.equal(granted.last_run.status, 'success', JSON.stringify(granted.last_run))
  assert.equal(readFileSync(join(dataDir, 'pelion', 'workspace', 'daily.txt'), 'utf8'), '今日无事')
  assert.equal(await page.$$eval('[data-testid=bram-question]', (els) => els.length), questionsBefore, 'the granted run asked nothing')
  await shot('runtime-granted-run')

  // ---- without the grant the run asks; the question expires and the run fails with a notice ----
  await quorixApp.stop()
  peer.close()
  const again = await quorixApp.start({ ...env, QUORIX_PELION_QUESTION_TIMEOUT_MS: '1500' })
  peer = new BridgeClient({ url: `ws://127.0.0.1:${again.port}/ipc?label=card-window&token=${again.token}`, label: 'card-window', WebSocketImpl: WebSocket })
  peer.connect()
  await signIn(peer)
  // The page's notifications, as the notification service would receive them. Installed in the
  // page as it is now too: when the page renewed its token on the same port before this, the
  // address below differs only in its route and the document stays the same.
  const recordNotices = () => {
    if (window.__notices) return
    window.__notices = []
    window.Notification = class {
      static permission = 'granted'
      static requestPermission = async () => 'granted'
      constructor(title, options) {
        window.__notices.push({ title, body: options?.body })
      }
    }
  }
  await page.addInitScript(recordNotices)
  await page.goto(`http://127.0.0.1:${again.port}/?label=hub&token=${again.token}#/bram`)
  await page.evaluate(recordNotices)
  await page.click('[data-testid=bram-tab-tasks]')
  await page.click('[data-testid=bram-task-new]')
  await page.fill('[data-testid=bram-task-name]', '周记')
  await page.fill('[data-testid=bram-task-instruction]', 'UNGRANTED 把周记写进 notes.txt')
  await page.click('[data-testid=bram-task-save]')
  const ungrantedRow = '[data-testid=bram-task]:has-text("周记")'
  await page.waitForSelector(ungrantedRow)
  assert.equal(await page.$$eval(`${ungrantedRow} [data-testid=bram-task-granted]`, (els) => els.length), 0)
  await page.click(`${ungrantedRow} td.row button >> nth=0`)
  const refused = await waitFor(() => {
    const stored = JSON.parse(readFileSync(join(dataDir, 'bram_tasks.json'), 'utf8'))
    const task = stored.tasks.find((t) => t.name === '周记')
    return task?.last_run && task.last_run.status !== 'running' ? task.last_run : null
  }, 'the ungranted run to end')
  assert.equal(refused.status, 'failed', JSON.stringify(refused))
  assert.equal(refused.error, 'permission needed: 写入 notes.txt')
  assert.ok(!existsSync(join(dataDir, 'pelion', 'workspace', 'notes.txt')), 'nothing is written without the permission')
  // The run was stopped at the question: the model was not asked to go on without the step.
  assert.equal(modelRequests().filter((r) => JSON.stringify(r.body.messages).includes('UNGRANTED')).length, 1)
  const notices = await waitFor(async () => {
    const got = await page.evaluate(() => window.__notices)
    return got.length > 0 ? got : null
  }, 'the notification')
  assert.deepEqual(notices, [{ title: '定时任务“周记”未能完成', body: 'permission needed: 写入 notes.txt' }])
  await shot('runtime-ungranted-run')
  console.log('runtime end to end: all checks passed')
} finally {
  await browser?.close().catch(() => undefined)
  peer?.close()
  if (quorixApp.running) await quorixApp.stop()
  modelProcess.kill()
  dialog.close()
  backend.close()
  rmSync(home, { recursive: true, force: true })
}

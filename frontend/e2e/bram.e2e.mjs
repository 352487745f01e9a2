// Drives the agent workspace view in headless Chromium against the real application. Loopback
// stand-ins: the backend service (service configuration and token), the voice assistant's
// dialog service (it answers typed text by handing the task to the agent), and the agent
// runtime itself, the protocol SDK's test agent run through QUORIX_PELION_BIN (a tool call that
// asks for permission, a plan, streamed text). Covers: a typed task streaming its progress
// into the conversation and ending; the permission question answered in the view, with the
// agent receiving the option; the stored conversation after a reload; a scheduled task created
// with its schedule form landing in bram_tasks.json; a skill imported from a zip, an attachment
// and a workspace file through the file picker. Writes a screenshot of every tab (1280×800) into the folder given as the second
// argument.
// Usage: node e2e/bram.e2e.mjs <quorix executable> [screenshot folder]
import { execFileSync } from 'node:child_process'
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
const shots = process.argv[3] ?? join(tmpdir(), 'quorix-bram-screenshots')
assert.ok(quorix && existsSync(quorix), 'usage: bram.e2e.mjs <quorix executable> [screenshot folder]')
mkdirSync(shots, { recursive: true })

const waitFor = waiter(60000)
const here = dirname(fileURLToPath(import.meta.url))
const agentDir = join(here, '..', '..', 'tests', 'support', 'acp_agent')
assert.ok(existsSync(join(agentDir, 'node_modules', '@agentclientprotocol', 'sdk')), 'the test agent needs scripts/install-deps')

const home = mkdtempSync(join(tmpdir(), 'quorix-bram-'))
const dataDir = join(home, '.quorix')

// ---- the agent runtime: the SDK test agent with a scenario ----------------------------------
const TASK = '把桌面上的旧文件清理掉'
writeFileSync(
  join(home, 'scenario.json'),
  JSON.stringify({
    chunks: ['正在查看桌面，', '找到 3 个旧文件。'],
    toolCall: { toolCallId: 'call-del', title: '删除 old.txt', kind: 'delete' },
    permission: [
      { optionId: 'allow-once', name: '允许', kind: 'allow_once' },
      { optionId: 'reject-once', name: '拒绝', kind: 'reject_once' },
    ],
    plan: [
      { content: '查看桌面', priority: 'high', status: 'completed' },
      { content: '删除旧文件', priority: 'medium', status: 'in_progress' },
    ],
  }),
)
const binDir = join(home, 'bin')
mkdirSync(binDir)
const agentEntry = join(binDir, 'agent.sh')
writeFileSync(agentEntry, `#!/bin/sh\nexec node '${join(agentDir, 'agent.mjs')}' '${join(home, 'scenario.json')}'\n`)
chmodSync(agentEntry, 0o755)
// The file picker stands in for the user's choice: it names the file the test put in "pick".
writeFileSync(join(binDir, 'zenity'), '#!/bin/sh\ncat "$HOME/pick"\n')
chmodSync(join(binDir, 'zenity'), 0o755)
// The "browser" that a sign-in would open: records, shows nothing.
writeFileSync(join(binDir, 'xdg-open'), '#!/bin/sh\nexit 0\n')
chmodSync(join(binDir, 'xdg-open'), 0o755)

// ---- the dialog service: answers typed text and hands it to the agent as a task --------------
const dialog = await startTaskDialogService()
const dialogUrl = dialog.url

// ---- the backend service ------------------------------------------------------------------------
const backend = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname
  const json = (status, value) => {
    res.writeHead(status, { 'content-type': 'application/json' })
    res.end(JSON.stringify(value))
  }
  if (path === '/api/v1/config/services')
    return json(200, {
      dialog: { provider: 'dialog', base_url: dialogUrl, api_key: '', model: '' },
      agent: { provider: 'relay', base_url: backendUrl, api_key: '', model: 'agent-model' },
      pemu_token: { token: 'pemu-1', iat: Math.floor(Date.now() / 1000), exp: 4_000_000_000 },
    })
  if (path === '/api/v1/config/pemu_token')
    return json(200, { token: 'pemu-1', iat: Math.floor(Date.now() / 1000), exp: 4_000_000_000 })
  json(404, { error: 'not here' })
})
await new Promise((r) => backend.listen(0, '127.0.0.1', r))
const backendUrl = `http://127.0.0.1:${backend.address().port}`

const quorixApp = new AppProcess(quorix, dataDir, waitFor)
const startApp = () =>
  quorixApp.start({
    ...process.env,
    HOME: home,
    PATH: `${binDir}:${process.env.PATH}`,
    // Only the file picker looks for a display here; none is there to open.
    DISPLAY: ':987',
    QUORIX_API_BASE_URL: backendUrl,
    QUORIX_PELION_BIN: agentEntry,
  })

function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataDir, 'bram_history.db'), statement], { encoding: 'utf8' }).trim()
}

let browser
let peer
try {
  const bridge = await startApp()
  peer = new BridgeClient({ url: `ws://127.0.0.1:${bridge.port}/ipc?label=card-window&token=${bridge.token}`, label: 'card-window', WebSocketImpl: WebSocket })
  peer.connect()
  await signIn(peer)
  const services = await peer.invoke('fetch_remote_service_config')
  assert.equal(services.dialog.base_url, dialogUrl)

  browser = await launchChromium(['--disable-gpu', '--disable-background-timer-throttling', '--disable-renderer-backgrounding'])
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`))
  const hubUrl = `http://127.0.0.1:${bridge.port}/?label=hub&token=${bridge.token}#/bram`
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) })
  const texts = (selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()))

  await page.goto(hubUrl)
  await page.waitForSelector('[data-testid=bram-input]')
  await shot('bram-chat-empty')

  // ---- a typed task: the dialog hands it to the agent, whose progress streams in -------------
  await page.fill('[data-testid=bram-input]', TASK)
  await page.click('[data-testid=bram-send]')
  await page.waitForSelector(`[data-testid=bram-user-text]:text("${TASK}")`)
  await page.waitForSelector('[data-testid=bram-message][data-role=assistant][data-state=done] >> text=好的，交给智能体处理。')
  assert.equal(dialog.texts[0], TASK)
  assert.equal(dialog.auth[0], 'Bearer pemu-1')
  const question = await page.waitForSelector('[data-testid=bram-question][data-state=open]')
  assert.ok((await question.textContent()).includes('删除 old.txt'))
  // The answers are named by their kind in the page's language, whatever the runtime calls them.
  assert.deepEqual(await texts('[data-testid=bram-question] [data-testid=bram-option]'), ['允许一次', '拒绝'])
  // The question may overtake the agent's earlier updates (it travels on its own channel), so
  // the streamed text can stand on both sides of it.
  await waitFor(async () => (await texts('[data-testid=bram-message][data-id^="sub-"] [data-testid=bram-text]')).join('') === '正在查看桌面，找到 3 个旧文件。', 'the streamed text of the agent')
  await shot('bram-chat-question')

  // ---- the permission question answered in the view -----------------------------------------
  await page.click('[data-testid=bram-question] [data-testid=bram-option]:text("允许一次")')
  await page.waitForSelector('[data-testid=bram-question][data-state=answered]')
  // The agent reports what it received as the tool's output.
  const tool = await page.waitForSelector('[data-testid=bram-tool][data-state=output-available]')
  await tool.evaluate((d) => (d.open = true))
  const output = await tool.textContent()
  assert.ok(output.includes('"optionId": "allow-once"') && output.includes('"selected"'), `tool output: ${output}`)
  // The plan and the end of the turn.
  await page.waitForSelector('[data-testid=bram-plan]')
  assert.deepEqual(
    await page.$$eval('[data-testid=bram-plan-entry]', (els) => els.map((e) => [e.textContent.trim(), e.dataset.status])),
    [['查看桌面', 'completed'], ['删除旧文件', 'in_progress']],
  )
  await page.waitForSelector('[data-testid=bram-message][data-id^="sub-"][data-state=done]')
  const conversationId = await page.$eval('[data-testid=bram-conversation].current', (e) => e.dataset.id)
  assert.match(conversationId, /^sess-[0-9a-z]+-[0-9a-z]{6}$/)
  await shot('bram-chat')

  // The history file holds the conversation: the user's words, the answer, the agent's record.
  await waitFor(() => Number(sql(`SELECT count(*) FROM bram_messages WHERE session_id='${conversationId}'`)) >= 3, 'the history to hold the conversation')
  const rows = sql(`SELECT role || '|' || msg_id || '|' || text FROM bram_messages WHERE session_id='${conversationId}' ORDER BY created_at, id`).split('\n')
  assert.ok(rows.some((r) => r.startsWith('user|u-') && r.endsWith(`|${TASK}`)), rows.join('\n'))
  assert.ok(rows.some((r) => r.startsWith('assistant|a-') && r.endsWith('|好的，交给智能体处理。')), rows.join('\n'))
  assert.ok(rows.some((r) => r.startsWith('assistant|sub-')), rows.join('\n'))

  // ---- a reload shows the stored conversation ---------------------------------------------------
  await page.reload()
  await page.waitForSelector(`[data-testid=bram-conversation][data-id="${conversationId}"]`)
  if ((await page.$eval('[data-testid=bram-conversation].current', (e) => e.dataset.id).catch(() => null)) !== conversationId)
    await page.click(`[data-testid=bram-conversation][data-id="${conversationId}"] a.title`)
  await page.waitForSelector(`[data-testid=bram-user-text]:text("${TASK}")`)
  await page.waitForSelector('[data-testid=bram-message] >> text=好的，交给智能体处理。')
  await page.waitForSelector('[data-testid=bram-message][data-id^="sub-"] [data-testid=bram-tool]')
  // Nothing of a loaded conversation still waits for an answer.
  assert.equal(await page.$$eval('[data-testid=bram-question][data-state=open]', (els) => els.length), 0)

  // ---- an attachment picked for the next message is copied into the workspace ----------------
  writeFileSync(join(home, 'report.txt'), '季度报告')
  writeFileSync(join(home, 'pick'), join(home, 'report.txt'))
  await page.click('[data-testid=bram-attach]')
  await page.waitForSelector('[data-testid=bram-attachments] >> text=report.txt')
  assert.equal(readFileSync(join(dataDir, 'pelion', 'workspace', 'report.txt'), 'utf8'), '季度报告')

  // ---- a scheduled task with a weekly schedule --------------------------------------------------
  await page.click('[data-testid=bram-tab-tasks]')
  await page.click('[data-testid=bram-task-new]')
  await page.fill('[data-testid=bram-task-name]', '周报')
  await page.fill('[data-testid=bram-task-instruction]', '汇总本周的工作写成周报')
  await page.selectOption('[data-testid=bram-task-kind]', 'weekly')
  await page.fill('[data-testid=bram-task-time]', '08:30')
  for (const day of [2, 4, 5]) await page.click(`[data-testid=bram-task-day-${day}]`) // Tue, Thu, Fri off
  const preview = (await page.textContent('[data-testid=bram-task-preview]')).trim()
  assert.equal(preview, '每周一、三 08:30')
  await shot('bram-task-form')
  await page.click('[data-testid=bram-task-save]')
  await page.waitForSelector('[data-testid=bram-task]')
  assert.deepEqual(await texts('[data-testid=bram-task-schedule]'), [preview])
  const stored = JSON.parse(readFileSync(join(dataDir, 'bram_tasks.json'), 'utf8'))
  assert.equal(stored.tasks.length, 1)
  assert.equal(stored.tasks[0].name, '周报')
  assert.deepEqual(stored.tasks[0].trigger, { kind: 'recurring', cron: '0 30 8 * * Mon,Wed *' })
  assert.ok(stored.tasks[0].next_run_at, 'a recurring task has its next run')
  await shot('bram-tasks')

  // ---- a skill imported from a zip --------------------------------------------------------------
  const zip = join(home, 'tidy-desk.zip')
  execFileSync('python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('SKILL.md', '---\\nname: 整理桌面\\ndescription: 把桌面文件按类型归档\\n---\\n# 整理桌面\\n')
`, zip])
  writeFileSync(join(home, 'pick'), zip)
  await page.click('[data-testid=bram-tab-skills]')
  await page.click('[data-testid=bram-skill-import]')
  await page.waitForSelector('[data-testid=bram-skill][data-slug=tidy-desk]')
  assert.ok((await page.textContent('[data-testid=bram-skill][data-slug=tidy-desk]')).includes('把桌面文件按类型归档'))
  await shot('bram-skills')

  // ---- workspace files: an import through the picker and a delete -----------------------------
  writeFileSync(join(home, 'notes.txt'), '会议记录')
  writeFileSync(join(home, 'pick'), join(home, 'notes.txt'))
  await page.click('[data-testid=bram-tab-files]')
  await page.click('[data-testid=bram-files-import]')
  await page.waitForSelector('[data-testid=bram-file][data-name="notes.txt"]')
  await shot('bram-files')
  await page.click('[data-testid=bram-file][data-name="notes.txt"] [data-testid=bram-file-delete]')
  await waitFor(async () => (await page.$('[data-testid=bram-file][data-name="notes.txt"]')) === null, 'the file to go')

  await page.click('[data-testid=bram-tab-connections]')
  await page.waitForSelector('[data-testid=bram-connections]')
  await shot('bram-connections')
  console.log('bram view: all checks passed')
} finally {
  await browser?.close().catch(() => undefined)
  peer?.close()
  if (quorixApp.running) await quorixApp.stop()
  dialog.close()
  backend.close()
  rmSync(home, { recursive: true, force: true })
}

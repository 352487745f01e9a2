// Drives the hub's views and the floating bar in headless Chromium against the real
// application: sign-in through the browser flow and the route guard, history from a seeded
// history file, correction, dictionary, statistics, a setting that survives a restart, the logs
// view's polling and the floating bar following scripted session events. Writes a screenshot
// of every view (1280×800) into the folder given as the second argument.
// Usage: node e2e/views.e2e.mjs <quorix executable> <screenshot folder>
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { launchChromium } from './browser.mjs'
import WebSocket from 'ws'
import { BridgeClient } from '../src/bridge/client.js'
import { AppProcess } from './app_process.mjs'
import { waiter } from './wait.mjs'

const quorix = process.argv[2]
const shots = process.argv[3] ?? join(tmpdir(), 'quorix-view-screenshots')
assert.ok(quorix && existsSync(quorix), 'usage: views.e2e.mjs <quorix executable> [screenshot folder]')
mkdirSync(shots, { recursive: true })

const LIMIT_MS = 30000

const waitFor = waiter(LIMIT_MS)

const home = mkdtempSync(join(tmpdir(), 'quorix-views-'))
const dataDir = join(home, '.quorix')

// The "browser" the sign-in opens: records the address instead of showing it.
const binDir = join(home, 'bin')
mkdirSync(binDir)
writeFileSync(join(binDir, 'xdg-open'), '#!/bin/sh\nprintf "%s" "$1" > "$HOME/opened-url.tmp" && mv "$HOME/opened-url.tmp" "$HOME/opened-url"\n')
chmodSync(join(binDir, 'xdg-open'), 0o755)

// The account backend: answers nothing useful, so nothing leaves this machine.
const backendRequests = []
const backend = createServer((req, res) => {
  backendRequests.push(req.url)
  res.writeHead(404, { 'content-type': 'application/json' })
  res.end('{"error":"not here"}')
})
await new Promise((r) => backend.listen(0, '127.0.0.1', r))
const backendUrl = `http://127.0.0.1:${backend.address().port}`

const quorixApp = new AppProcess(quorix, dataDir, waitFor)
const startApp = () => quorixApp.start({ ...process.env, HOME: home, PATH: `${binDir}:${process.env.PATH}`, QUORIX_API_BASE_URL: backendUrl })
const stopApp = () => quorixApp.stop()

function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataDir, 'history.db'), statement], { encoding: 'utf8' }).trim()
}


let browser
let peer // the test's own page on the bridge: invokes commands and emits events
let barWatcher
try {
  let bridge = await startApp()
  const connectPeer = (label) => {
    const c = new BridgeClient({ url: `ws://127.0.0.1:${bridge.port}/ipc?label=${label}&token=${bridge.token}`, label, WebSocketImpl: WebSocket })
    c.connect()
    return c
  }
  peer = connectPeer('meeting-mini')

  browser = await launchChromium(['--disable-gpu'])
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'])
  const page = await context.newPage()
  const hubUrl = (route) => `http://127.0.0.1:${bridge.port}/?label=hub&token=${bridge.token}#${route}`
  const hashOf = () => new URL(page.url()).hash
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) })

  // ---- the guard: signed out, every hub view goes to the sign-in ----------------------------
  for (const route of ['/home', '/settings', '/onboarding', '/']) {
    await page.goto(hubUrl(route))
    await waitFor(() => hashOf() === '#/login', `${route} to go to /login (at ${hashOf()})`)
  }
  await page.waitForSelector('[data-testid=sign-in-apple]')
  await shot('login')

  // ---- sign-in through the browser flow --------------------------------------------------------
  // While it waits, the page shows the address with Copy, Open again and Cancel; Cancel leads
  // back to the start.
  const openedUrl = () => existsSync(join(home, 'opened-url')) && readFileSync(join(home, 'opened-url'), 'utf8')
  const shownAddress = async (previous) => {
    const url = await waitFor(async () => {
      const opened = openedUrl()
      return opened && opened !== previous && opened
    }, 'the sign-in page to be opened')
    await waitFor(async () => (await page.$eval('[data-testid=sign-in-address]', (el) => el.value).catch(() => '')) === url, 'the address on the page')
    return url
  }
  await page.click('[data-testid=sign-in-apple]')
  const first = await shownAddress(null)
  await page.waitForSelector('[data-testid=sign-in-copy]:not([disabled])')
  await page.click('[data-testid=sign-in-copy]')
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === first, 'the address on the clipboard')
  await shot('login-waiting')
  await page.click('[data-testid=sign-in-cancel]')
  await page.waitForSelector('[data-testid=sign-in-progress]', { state: 'detached' })
  await page.waitForSelector('[data-testid=sign-in-apple]:not([disabled])')
  assert.equal(await page.$('[data-testid=sign-in-address]'), null)
  await page.click('[data-testid=sign-in-apple]')
  const second = await shownAddress(first)
  // Open again asks the browser once more, for a sign-in that replaces the one before.
  await page.click('[data-testid=sign-in-open-again]')
  const opened = await shownAddress(second)
  const start = new URL(opened)
  assert.equal(start.origin, backendUrl)
  assert.equal(start.pathname, '/api/_auth/apple/start')
  const listenerPort = start.searchParams.get('port')
  const user = { id: 'user-1', email: 'ada@example.com', name: 'Ada' }
  const callback = new URLSearchParams({ access_token: 'access-1', refresh_token: 'refresh-1', expires_in: '3600', user: JSON.stringify(user) })
  const answer = await fetch(`http://127.0.0.1:${listenerPort}/callback?${callback}`)
  assert.equal(answer.status, 200)
  // The browser's page speaks the interface's language (Chinese, the default).
  assert.match(await answer.text(), /登录成功/)
  // Signed in but the first-run guide is not done: the guard sends the user there.
  await waitFor(() => hashOf() === '#/onboarding', `the sign-in to end on /onboarding (at ${hashOf()})`)
  const stored = JSON.parse(readFileSync(join(dataDir, 'auth.json'), 'utf8'))
  assert.equal(stored.tokens.refresh_token, 'refresh-1')
  assert.equal(stored.user.email, 'ada@example.com')
  await page.waitForSelector('[data-testid=onboarding-step]')
  assert.equal(await page.getAttribute('[data-testid=onboarding-step]', 'data-step'), 'PERMISSIONS')
  await shot('onboarding')
  for (const route of ['/home', '/history']) {
    await page.goto(hubUrl(route))
    await waitFor(() => hashOf() === '#/onboarding', `${route} to stay on /onboarding`)
  }

  // The guide is finished elsewhere; from now on the views open.
  const config = await peer.invoke('get_config')
  await peer.invoke('save_config', { config: { ...config, onboarding_completed: true } })

  // ---- history from a seeded history file -------------------------------------------------------
  await waitFor(() => existsSync(join(dataDir, 'history.db')), 'the history file')
  const now = Math.floor(Date.now() / 1000)
  const rows = []
  for (let i = 1; i <= 35; i++) {
    const [app, bundle] = i % 3 === 0 ? ['Mail', 'com.example.mail'] : ['Editor', 'com.example.editor']
    const mode = i % 5 === 0 ? 'translate' : 'transcript'
    const text = i % 7 === 0 ? `row ${i} needle` : `row ${i} text`
    rows.push(`(${now - i * 600}, 1500, '${mode}', '${text}', '${text}', ${text.length}, 3, '${app}', '${bundle}')`)
  }
  sql(`INSERT INTO history (timestamp, duration_ms, mode, asr_text, refined_text, char_count, word_count, focused_app_name, focused_app_bundle_id) VALUES ${rows.join(',')}`)

  await page.goto(hubUrl('/home'))
  await waitFor(async () => (await page.textContent('[data-testid=latest]'))?.includes('row 1 text'), 'home to show the latest dictation')
  assert.equal((await page.textContent('[data-testid=total-allTime] [data-testid=sessions]')).trim(), '35')
  await shot('home')

  await page.goto(hubUrl('/history'))
  const rowTexts = () => page.$$eval('[data-testid=history-row] [data-testid=history-text]', (els) => els.map((e) => e.textContent.trim()))
  const total = () => page.textContent('[data-testid=history-total]')
  await waitFor(async () => (await rowTexts()).length === 30, 'the first page of 30 rows')
  assert.match(await total(), /35/)
  assert.equal((await rowTexts())[0], 'row 1 text')
  await shot('history')
  await page.click('[data-testid=page-next]')
  await waitFor(async () => (await rowTexts()).length === 5, 'the second page of 5 rows')
  assert.equal((await rowTexts())[4], 'row 35 needle')

  // Filters: each alone and together, counted and listed.
  const filterCases = [
    { app: 'com.example.mail', mode: '', search: '', want: 11 },
    { app: '', mode: 'translate', search: '', want: 7 },
    { app: '', mode: '', search: 'needle', want: 5 },
    { app: 'com.example.mail', mode: 'translate', search: '', want: 2 },
    { app: '', mode: '', search: '', want: 35 },
  ]
  for (const c of filterCases) {
    await page.selectOption('[data-testid=filter-app]', c.app)
    await page.selectOption('[data-testid=filter-mode]', c.mode)
    await page.fill('[data-testid=filter-search]', c.search)
    await page.click('[data-testid=filter-apply]')
    await waitFor(async () => (await total()).match(/\d+/)?.[0] === String(c.want), `filter ${JSON.stringify(c)} to count ${c.want}`)
    assert.equal((await rowTexts()).length, Math.min(30, c.want), `rows listed for ${JSON.stringify(c)}`)
  }

  // A correction made in the view reaches the history file.
  const firstId = await page.getAttribute('[data-testid=history-row]', 'data-id')
  await page.click('[data-testid=history-row] [data-testid=correct]')
  await page.fill('[data-testid=correction-text]', 'row one, corrected')
  await page.click('[data-testid=correction-save]')
  await waitFor(async () => (await rowTexts())[0] === 'row one, corrected', 'the corrected text in the list')
  assert.equal(sql(`SELECT edited_text FROM history WHERE id = ${Number(firstId)}`), 'row one, corrected')

  // Deleting one row removes it from the file.
  const lastId = sql('SELECT id FROM history ORDER BY timestamp ASC LIMIT 1')
  await page.click('[data-testid=page-next]')
  await waitFor(async () => (await rowTexts()).length === 5, 'the second page again')
  await page.click(`[data-testid=history-row][data-id="${lastId}"] [data-testid=delete]`)
  await waitFor(async () => (await total()).match(/\d+/)?.[0] === '34', 'the count after a deletion')
  assert.equal(sql(`SELECT count(*) FROM history WHERE id = ${Number(lastId)}`), '0')

  // ---- dictionary ------------------------------------------------------------------------------
  // The tray's "Add word" address: the dictionary tab of the dictation page, its field ready.
  await page.goto(hubUrl('/dictionary'))
  await page.waitForSelector('[data-testid=tab-dictionary][aria-selected=true]')
  await waitFor(async () => (await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) === 'dictionary-new', 'the focused field')
  await page.keyboard.type('Quorixtastic')
  assert.equal(await page.inputValue('[data-testid=dictionary-new]'), 'Quorixtastic')
  await page.click('[data-testid=dictionary-add]')
  await page.waitForSelector('[data-testid=dictionary-term][data-term="Quorixtastic"]')
  assert.ok((await peer.invoke('get_dictionary')).includes('Quorixtastic'))
  await shot('dictionary')
  await page.click('[data-testid=dictionary-term][data-term="Quorixtastic"] button')
  await waitFor(async () => !(await page.$('[data-testid=dictionary-term][data-term="Quorixtastic"]')), 'the removed term to go')
  assert.ok(!(await peer.invoke('get_dictionary')).includes('Quorixtastic'))

  // The tray's Settings keys work in the hub too.
  await page.keyboard.press('Control+Comma')
  await waitFor(() => new URL(page.url()).hash === '#/settings', 'Ctrl+, to open the settings')

  // ---- statistics drawn from get_stats ---------------------------------------------------------
  await page.goto(hubUrl('/statistics'))
  await page.selectOption('[data-testid=stats-range]', 'all')
  const stats = await peer.invoke('get_stats', {})
  await waitFor(
    async () => (await page.getAttribute('[data-testid=chart-day]', 'data-values')) === JSON.stringify(stats.by_day.map((d) => d.count)),
    'the daily chart to hold the counts of get_stats',
  )
  assert.equal(await page.getAttribute('[data-testid=chart-app]', 'data-values'), JSON.stringify(stats.by_app.map((a) => a.count)))
  assert.equal((await page.textContent('[data-testid=stats-sessions]')).trim(), String(stats.session_count))
  for (const id of ['chart-day', 'chart-app', 'chart-mode', 'chart-hour']) {
    await page.waitForSelector(`[data-testid=${id}] canvas`)
  }
  await shot('statistics')

  // ---- the other views open ----------------------------------------------------------------------
  for (const [route, selector, name] of [
    ['/dictation', '[data-testid=tab-history]', 'dictation'],
    ['/profile', '[data-testid=profile-email]', 'profile'],
    ['/about', '[data-testid=version]', 'about'],
    ['/assistants', '[data-testid=assistants]', 'assistants'],
    ['/devices', '[data-testid=devices-view]', 'devices'],
  ]) {
    await page.goto(hubUrl(route))
    await page.waitForSelector(selector)
    await shot(name)
  }
  assert.equal((await page.textContent('[data-testid=nav-home]')).trim(), '首页')

  // ---- live views: a dictation stored while Home or History is open shows without a reload ----
  // The back-end announces each stored row with history:changed (the dictation test on the rig
  // checks that it comes once the row is there); here the row is written and announced by hand.
  const addDictation = (text, secondsAhead) =>
    sql(`INSERT INTO history (timestamp, duration_ms, mode, asr_text, refined_text, char_count, word_count, focused_app_name, focused_app_bundle_id) VALUES (${now + secondsAhead}, 1200, 'transcript', '${text}', '${text}', ${text.length}, 2, 'Editor', 'com.example.editor'); SELECT last_insert_rowid();`)
  await page.goto(hubUrl('/home'))
  await waitFor(async () => (await page.textContent('[data-testid=total-allTime] [data-testid=sessions]')).trim() === '34', 'home with 34 dictations')
  const liveId = addDictation('live on home', 60)
  await peer.emit('history:changed', { id: Number(liveId) })
  await waitFor(async () => (await page.textContent('[data-testid=latest]'))?.includes('live on home'), 'home to show the new dictation')
  assert.equal((await page.textContent('[data-testid=total-allTime] [data-testid=sessions]')).trim(), '35')
  await page.goto(hubUrl('/history'))
  await waitFor(async () => (await total()).match(/\d+/)?.[0] === '35', 'history with 35 rows')
  const secondId = addDictation('live on history', 120)
  await peer.emit('history:changed', { id: Number(secondId) })
  await waitFor(async () => (await rowTexts())[0] === 'live on history', 'history to list the new dictation first')
  assert.match(await total(), /36/)

  // ---- deleting the whole history asks in the page, and a cancel keeps everything -------------
  const engineDialogs = []
  page.on('dialog', (d) => {
    engineDialogs.push(d.message())
    void d.dismiss()
  })
  await page.click('[data-testid=clear-history]')
  await page.waitForSelector('[data-testid=confirm-dialog]')
  assert.equal((await page.textContent('[data-testid=confirm-text]')).trim(), '确定删除全部历史记录？')
  await shot('history-clear-dialog')
  await page.click('[data-testid=confirm-cancel]')
  await waitFor(async () => !(await page.$('[data-testid=confirm-dialog]')), 'the dialog to close')
  assert.equal(sql('SELECT count(*) FROM history'), '36')
  await page.click('[data-testid=clear-history]')
  await page.click('[data-testid=confirm-ok]')
  await waitFor(async () => (await total()).match(/\d+/)?.[0] === '0', 'the empty history')
  assert.equal(sql('SELECT count(*) FROM history'), '0')
  assert.deepEqual(engineDialogs, [], 'no page opened a dialog of the browser engine')

  // ---- the logs view shows a new line within one poll ---------------------------------------------
  const logsPage = await context.newPage()
  await logsPage.clock.install()
  await logsPage.goto(hubUrl('/logs'))
  await logsPage.waitForSelector('[data-testid=log-line]')
  await peer.invoke('log_from_frontend', { level: 'warn', message: 'views-e2e marker line' })
  assert.equal(await logsPage.$('[data-testid=log-line]:has-text("views-e2e marker line")'), null)
  await logsPage.clock.runFor(2000)
  const marker = await logsPage.waitForSelector('[data-testid=log-line]:has-text("views-e2e marker line")')
  assert.match(await marker.getAttribute('class'), /\bwarn\b/)
  await logsPage.screenshot({ path: join(shots, 'logs.png') })
  await logsPage.close()

  // ---- a setting changed in the view survives a restart ----------------------------------------
  // Another window open meanwhile takes the new language at once: its texts and its title.
  const other = await context.newPage()
  await other.goto(`http://127.0.0.1:${bridge.port}/?label=meeting-detect-tip&token=${bridge.token}#/meetings/detect-tip`)
  await waitFor(async () => (await other.title()) === 'Quorix 会议提醒', 'the other window in Chinese')
  await page.goto(hubUrl('/settings'))
  await page.click('[data-testid=settings-tab-language]')
  assert.equal(await page.title(), '设置 – Quorix')
  await page.selectOption('[data-testid=primary-language]', 'English')
  await page.waitForSelector('[data-testid=settings-saved]')
  await shot('settings')
  await waitFor(async () => (await other.title()) === 'Quorix Meeting Detected', 'the other window to switch to English')
  assert.equal(await other.evaluate(() => document.documentElement.lang), 'en')
  assert.equal(await page.title(), 'Settings – Quorix')
  await other.close()
  await waitFor(() => readFileSync(join(dataDir, 'config.yaml'), 'utf8').includes('English'), 'config.yaml to hold the language')

  peer.close()
  await stopApp()
  bridge = await startApp()
  peer = connectPeer('meeting-mini')
  await page.goto(hubUrl('/settings'))
  await page.click('[data-testid=settings-tab-language]')
  await waitFor(async () => (await page.inputValue('[data-testid=primary-language]')) === 'English', 'the saved language after a restart')
  assert.equal((await page.textContent('[data-testid=nav-home]')).trim(), 'Home')

  // ---- the floating bar follows scripted session events ---------------------------------------
  barWatcher = connectPeer('floating-bar')
  const barStates = []
  barWatcher.listen('window:state', ({ payload }) => barStates.push(payload.visible))
  await barWatcher.invoke('plugin:window|show')
  await waitFor(() => barStates.at(-1) === true, 'the bar window to be shown')

  const bar = await context.newPage()
  await bar.clock.install()
  await bar.goto(`http://127.0.0.1:${bridge.port}/?label=floating-bar&token=${bridge.token}#/floating-bar`)
  await bar.waitForSelector('[data-testid=floating-bar]')
  await waitFor(() => bar.evaluate(() => true), 'the bar page')
  // From here the page's time moves only when the test moves it, so measured durations are exact.
  await bar.clock.pauseAt(Date.now() + 1000)
  const state = () => bar.getAttribute('[data-testid=floating-bar]', 'data-state')
  const emitAndWait = async (event, payload, want) => {
    await peer.emit(event, payload)
    await waitFor(async () => (await state()) === want, `${event} ${payload} to show ${want}`)
  }
  // The page's connection must be up before the first event is sent.
  await waitFor(async () => {
    await peer.emit('session:state-changed', 'connecting_asr')
    return (await state()) === 'connecting_asr'
  }, 'the bar to receive events')
  await emitAndWait('session:mode', 'transcript', 'connecting_asr')
  await emitAndWait('session:state-changed', 'recording', 'recording')
  await peer.emit('session:interim-text', 'hello wor')
  await bar.waitForSelector('[data-testid=label]:has-text("hello wor")')
  await bar.clock.runFor(300)
  await bar.waitForSelector('[data-testid=cancel]')
  await bar.screenshot({ path: join(shots, 'floating-bar-recording.png') })
  await emitAndWait('session:state-changed', 'finalizing_asr', 'finalizing_asr')
  await bar.clock.runFor(1000)
  const progress = Number(await bar.getAttribute('[data-testid=progress]', 'data-value'))
  assert.ok(Math.abs(progress - 98 * (1 - Math.exp(-5))) < 0.1, `progress after one average: ${progress}`)
  await bar.clock.runFor(1000)
  const later = Number(await bar.getAttribute('[data-testid=progress]', 'data-value'))
  assert.ok(Math.abs(later - 98.5) < 0.1, `progress after twice the average: ${later}`)
  await bar.screenshot({ path: join(shots, 'floating-bar-processing.png') })
  await emitAndWait('session:state-changed', 'completed', 'idle')
  assert.equal(await bar.evaluate(() => localStorage.getItem('quorix_avg_processing_ms')), '1300')
  assert.equal(barStates.at(-1), true)
  await bar.clock.runFor(2000)
  await waitFor(() => barStates.at(-1) === false, 'the bar to hide itself 2000 ms after completion')

  // A processing step that never completes is cancelled after 45 s.
  await barWatcher.invoke('plugin:window|show')
  await waitFor(() => barStates.at(-1) === true, 'the bar window to be shown again')
  await emitAndWait('session:mode', 'transcript', 'idle')
  await emitAndWait('session:state-changed', 'recording', 'recording')
  await emitAndWait('session:state-changed', 'finalizing_asr', 'finalizing_asr')
  await bar.clock.runFor(44000)
  assert.equal(await state(), 'finalizing_asr')
  await bar.clock.runFor(1000)
  // The limit fails the dictation and cancels it; the back-end's cancel answers with "idle" at
  // once, so the failed state may already be gone by the time it is read.
  await waitFor(async () => ['failed', 'idle'].includes(await state()), 'the 45 s limit to end the dictation')
  await bar.screenshot({ path: join(shots, 'floating-bar-failed.png') })
  await bar.clock.runFor(1200)
  await waitFor(async () => (await state()) === 'idle', 'the bar to return to idle')

  // An assistant turn is ended after 120 s of thinking.
  await emitAndWait('assistant:state-changed', 'connecting', 'connecting_asr')
  assert.equal(await bar.getAttribute('[data-testid=floating-bar]', 'data-mode'), 'assistant')
  await emitAndWait('assistant:state-changed', 'thinking', 'correcting')
  await bar.clock.runFor(45000)
  assert.equal(await state(), 'correcting')
  await bar.clock.runFor(75000)
  // The limit ends the assistant, whose end answers with "idle" at once, as for the dictation.
  await waitFor(async () => ['failed', 'idle'].includes(await state()), 'the 120 s limit to end the assistant turn')
  await bar.clock.runFor(1200)
  await waitFor(async () => (await state()) === 'idle', 'the bar to leave the assistant turn')

  // A text that could not be inserted keeps the bar up until the dialog is closed.
  await barWatcher.invoke('plugin:window|show')
  await waitFor(() => barStates.at(-1) === true, 'the bar window to be shown for the copy dialog')
  await emitAndWait('session:paste-failed', 'text that did not land', 'copy_dialog')
  assert.equal((await bar.textContent('[data-testid=copy-text]')).trim(), 'text that did not land')
  await bar.clock.runFor(5000)
  assert.equal(await state(), 'copy_dialog')
  await bar.screenshot({ path: join(shots, 'floating-bar-copy-dialog.png') })
  await bar.click('[data-testid=copy-close]')
  await waitFor(() => barStates.at(-1) === false, 'the bar to hide when the dialog closes')

  console.log(`views e2e: all scenarios passed; screenshots in ${shots}`)
} finally {
  barWatcher?.close()
  peer?.close()
  if (browser) await browser.close()
  if (quorixApp.running) await stopApp().catch((e) => console.error(String(e)))
  backend.close()
  rmSync(home, { recursive: true, force: true })
}

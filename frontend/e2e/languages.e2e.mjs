// Every view in both interface languages, in headless Chromium against the real application:
// with English chosen no Chinese text is left on screen, with Chinese chosen no label is in
// English, no view shows a raw step id or configuration key, and no page logs an error. The
// user's own data (history, demo meetings, log lines…) is shown as stored and left out of the
// checks. Also the pages that used to be dead ends: an unknown address, the hub's address
// without its token, the agent chat without a runtime, and a page whose Quorix quit (it says so,
// and reconnects once Quorix runs again).
// Writes a screenshot of every view in each language (<lang>-<view>.png) into the folder given
// as the second argument.
// Usage: node e2e/languages.e2e.mjs <quorix executable> [screenshot folder]
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import { BridgeClient } from '../src/bridge/client.js'
import { AppProcess } from './app_process.mjs'
import { PrivateDesktop } from './desktop.mjs'
import { launchChromium, signIn } from './browser.mjs'
import { waiter } from './wait.mjs'
import { startEmptyBackend } from './empty_backend.mjs'
import { STORED, focusRingFaults, languageFaults, visibleTexts } from './view_checks.mjs'

const quorix = process.argv[2]
const shots = process.argv[3] ?? join(tmpdir(), 'quorix-language-screenshots')
assert.ok(quorix && existsSync(quorix), 'usage: languages.e2e.mjs <quorix executable> [screenshot folder]')
mkdirSync(shots, { recursive: true })

const waitFor = waiter(30000)
const home = mkdtempSync(join(tmpdir(), 'quorix-languages-'))
const dataDir = join(home, '.quorix')

const { server: backend, url: backendUrl } = await startEmptyBackend()

// A microphone and an accessibility bus, so the guide lets the user past its first step.
const desktop = new PrivateDesktop(join(home, 'desktop'), waitFor)
const app = new AppProcess(quorix, dataDir, waitFor)
// The "browser" the sign-in opens: it takes the address and shows nothing.
const binDir = join(home, 'bin')
mkdirSync(binDir, { recursive: true })
writeFileSync(join(binDir, 'xdg-open'), '#!/bin/sh\nexit 0\n')
chmodSync(join(binDir, 'xdg-open'), 0o755)
// No runtime for the agent chat: the environment must not name one.
// Another program takes the port while Quorix is away and answers as a bridge would, without
// knowing the page's key. The page must give it no token and take none from it, and must keep
// its key for the next Quorix.
async function strangerOnThePort(page, port, token) {
  const seen = []
  const stranger = createServer((req, res) => {
    seen.push({ url: req.url, authorization: req.headers.authorization ?? null })
    const path = new URL(req.url, 'http://127.0.0.1').pathname
    const body =
      path === '/bridge/challenge'
        ? { nonce: 'stranger-challenge' }
        : { token: 'f'.repeat(64), key: 'e'.repeat(64), proof: '0'.repeat(64) }
    res.writeHead(200, { 'content-type': 'application/json' })
    res.end(JSON.stringify(body))
  })
  const upgrades = []
  stranger.on('upgrade', (req, socket) => {
    upgrades.push(req.url)
    socket.destroy()
  })
  await new Promise((resolve, reject) => {
    stranger.once('error', reject)
    stranger.listen(port, '127.0.0.1', resolve)
  })
  try {
    // Two renewals: the one refused did not cost the page its key.
    await waitFor(() => seen.filter((r) => r.url.startsWith('/bridge/renew')).length >= 2, 'two renewals at the stranger')
    assert.deepEqual(upgrades, [], 'the page opened no socket at the stranger')
    for (const r of seen) {
      assert.match(r.url, /^\/bridge\/(challenge|renew)\?|^\/bridge\/challenge$/, r.url)
      assert.ok(!r.url.includes(token), 'the stranger saw the token')
      assert.equal(r.authorization, null)
    }
    assert.equal(new URL(page.url()).searchParams.get('token'), token, 'the page took no token from the stranger')
    await page.waitForSelector('[data-testid=app-not-running]')
  } finally {
    stranger.closeAllConnections()
    await new Promise((resolve) => stranger.close(resolve))
  }
}

const appEnv = {
  ...process.env,
  ...(await desktop.start()),
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  QUORIX_API_BASE_URL: backendUrl,
  QUORIX_PELION_BIN: '',
  PATH: `${binDir}:${process.env.PATH}`,
}

function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataDir, 'history.db'), statement], { encoding: 'utf8' }).trim()
}

// ---- the run ----------------------------------------------------------------------------------

let browser
let peer
const consoleErrors = []
try {
  let bridge = await app.start(appEnv)
  const connectPeer = () => {
    const c = new BridgeClient({ url: `ws://127.0.0.1:${bridge.port}/ipc?label=meeting-mini&token=${bridge.token}`, label: 'meeting-mini', WebSocketImpl: WebSocket })
    c.connect()
    return c
  }
  peer = connectPeer()

  // A little history, old enough to have a per-day spread and short enough to be under a minute.
  await waitFor(() => existsSync(join(dataDir, 'history.db')), 'the history file')
  const now = Math.floor(Date.now() / 1000)
  const rows = []
  for (let i = 0; i < 6; i++) {
    const mode = i % 3 === 0 ? 'translate' : 'transcript'
    rows.push(`(${now - i * 86400 - 60}, 7000, '${mode}', 'note ${i}', 'note ${i}', 6, 2, 'Editor', 'com.example.editor')`)
  }
  sql(`INSERT INTO history (timestamp, duration_ms, mode, asr_text, refined_text, char_count, word_count, focused_app_name, focused_app_bundle_id) VALUES ${rows.join(',')}`)
  await peer.invoke('add_dictionary_entry', { entry: 'Quorixtastic' })

  browser = await launchChromium(['--disable-gpu'])
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const watch = (page, name) => {
    page.on('console', (m) => {
      if (m.type() === 'error') consoleErrors.push(`${name}: ${m.text()}`)
    })
    page.on('pageerror', (e) => consoleErrors.push(`${name}: ${e.message}`))
  }
  const page = await context.newPage()
  watch(page, 'hub')
  const pageUrl = (label, route) => `http://127.0.0.1:${bridge.port}/?label=${label}&token=${bridge.token}#${route}`
  // A fresh load each time: a change of the address's hash alone keeps the page, and with it the
  // sign-in state and language it read at start.
  const open = async (target, url) => {
    await target.goto('about:blank')
    await target.goto(url)
  }

  const faults = []
  async function check(target, lang, name, { skip = '', expectTitle = true, tab = false } = {}) {
    const found = languageFaults(await visibleTexts(target, skip), lang)
    for (const f of found) faults.push(`${lang} ${name}: ${f}`)
    // Tabbing through the view: each control it reaches shows where the focus is.
    if (tab) {
      const ring = await focusRingFaults(target)
      assert.ok(ring.stops > 0, `${lang} ${name}: the keyboard reaches no control`)
      for (const f of ring.faults) faults.push(`${lang} ${name}: ${f}`)
    }
    if (expectTitle) {
      const title = await target.title()
      assert.ok(/ – Quorix$/.test(title), `${lang} ${name}: the tab is titled "${title}"`)
    }
    await target.screenshot({ path: join(shots, `${lang}-${name}.png`) })
  }
  const settle = (target) => target.waitForLoadState('networkidle').catch(() => undefined)

  const pickLanguage = async (primary) => {
    const config = await peer.invoke('get_config')
    await peer.invoke('save_config', { config: { ...config, primary_language: primary } })
  }

  const meetingId = (await peer.invoke('meeting_list', { template: null, search: null, offset: 0, limit: 10 }))[0]?.id
  assert.ok(meetingId, 'a demo meeting to open')
  const failedMeeting = await peer.invoke('meeting_create', { input: { template: 'general', audio_format: 'webm' } })
  await peer.invoke('meeting_mark_failed', { meetingId: failedMeeting, message: '[storage-put] 存储上传停滞超时（30s 无进展）' })

  for (const [lang, primary] of [['zh', '简体中文'], ['en', 'English']]) {
    await pickLanguage(primary)

    // ---- signed out: the sign-in ------------------------------------------------------------------
    await peer.invoke('auth_clear_session')
    await open(page, pageUrl('hub', '/home'))
    await page.waitForSelector('[data-testid=sign-in-apple]')
    await check(page, lang, 'login', { tab: true })
    // Waiting for the browser: the address with Copy, Open again and Cancel; Cancel leads back.
    await page.click('[data-testid=sign-in-google]')
    await page.waitForSelector('[data-testid=sign-in-address]')
    assert.match(await page.inputValue('[data-testid=sign-in-address]'), /\/api\/_auth\/google\/start\?source=desktop&port=\d+$/)
    await page.waitForSelector('[data-testid=sign-in-copy]:not([disabled])')
    await page.waitForSelector('[data-testid=sign-in-open-again]')
    await check(page, lang, 'login-waiting', { skip: '[data-testid=sign-in-address]', tab: true })
    await page.click('[data-testid=sign-in-cancel]')
    await page.waitForSelector('[data-testid=sign-in-apple]')
    assert.equal(await page.$('[data-testid=sign-in-progress]'), null)

    // ---- the first-run guide: titles, not step ids; only what this desktop asks for ----------
    await signIn(peer)
    await open(page, pageUrl('hub', '/onboarding'))
    await page.waitForSelector('[data-testid=onboarding-step][data-step=PERMISSIONS]')
    await page.waitForSelector('[data-testid=perm-microphone]')
    await page.waitForSelector('[data-testid=perm-not-needed]')
    await settle(page)
    await check(page, lang, 'onboarding-permissions', { tab: true })
    // Past the permissions: the shortcut cycle with the key standing for fn, and the last step
    // saying that Quorix will start at login.
    await page.waitForSelector('[data-testid=onboarding-next]:not([disabled])')
    for (const step of ['PRIVACY', 'MIC_TEST']) {
      await page.click('[data-testid=onboarding-next]')
      await page.waitForSelector(`[data-testid=onboarding-step][data-step=${step}]`)
    }
    // The microphone step shows the recording's level as it comes.
    await waitFor(async () => {
      await peer.emit('session:audio-level', 0.6)
      return (await page.getAttribute('[data-testid=mic-level]', 'data-level')) === '0.60'
    }, 'the level on the microphone step')
    await check(page, lang, 'onboarding-microphone')
    // Enter moves on, also with the focus left on the button just clicked.
    await page.focus('[data-testid=onboarding-back]')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-testid=onboarding-step][data-step=DICTATE_SHORTCUT]')
    assert.match(await page.textContent('[data-testid=onboarding-body]'), lang === 'zh' ? /再按一次/ : /Press Fn \(Menu\) again/)
    await page.waitForSelector('[data-testid=onboarding-fn-note]')
    await check(page, lang, 'onboarding-shortcut')
    // The demos: each has its own field, focused so the text lands there, and each starts empty.
    await page.click('[data-testid=onboarding-next]')
    await page.waitForSelector('[data-testid=onboarding-step][data-step=DICTATE_DEMO]')
    await waitFor(async () => (await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) === 'demo-field-dictate', 'the dictation demo field focused')
    await page.keyboard.type(lang === 'zh' ? '你好' : 'hello')
    await check(page, lang, 'onboarding-dictate-demo', { skip: '[data-testid=demo-field-dictate]' })
    await page.click('[data-testid=onboarding-next]')
    while (!(await page.$('[data-testid=onboarding-step][data-step=COMPLETION]'))) {
      if (await page.$('[data-testid=onboarding-step][data-step=TRANSLATE_DEMO]')) {
        assert.equal(await page.inputValue('[data-testid=demo-field-translate]'), '', 'the translation demo starts empty')
        assert.equal(await page.$('[data-testid=demo-latest]'), null, 'no earlier result on the translation demo')
      }
      await page.click('[data-testid=onboarding-next]')
    }
    await page.waitForSelector('[data-testid=onboarding-launch-at-login]')
    await check(page, lang, 'onboarding-done')
    // Finishing writes the launch-at-login entry as the box says: kept in Chinese, unticked in English.
    const autostartEntry = join(home, '.config', 'autostart', 'quorix.desktop')
    if (lang === 'en') await page.uncheck('[data-testid=onboarding-autostart]')
    await page.click('[data-testid=onboarding-finish]')
    await waitFor(() => new URL(page.url()).hash === '#/home', 'the guide to end on Home')
    assert.equal((await peer.invoke('get_config')).app_behavior.autostart, lang === 'zh')
    assert.equal(existsSync(autostartEntry), lang === 'zh', 'the autostart entry follows the box')

    // ---- the hub's views ----------------------------------------------------------------------------
    const views = [
      ['/home', '[data-testid=how-to-dictate]', 'home'],
      ['/dictation', '[data-testid=tab-history]', 'dictation'],
      ['/history', '[data-testid=history-row]', 'history'],
      ['/dictionary', '[data-testid=dictionary-term]', 'dictionary'],
      ['/statistics', '[data-testid=chart-mode] canvas', 'statistics'],
      ['/meetings', '[data-testid=meeting-row]', 'meetings'],
      [`/meetings/${meetingId}`, '[data-testid=meeting-detail]', 'meeting-detail'],
      ['/assistants', '[data-testid=assistants]', 'assistants'],
      ['/bram', '[data-testid=bram-runtime]', 'bram'],
      ['/devices', '[data-testid=devices-view]', 'devices'],
      ['/profile', '[data-testid=profile-email]', 'profile'],
      ['/about', '[data-testid=version]', 'about'],
      ['/logs', '[data-testid=log-line]', 'logs'],
      ['/no/such/view', '[data-testid=not-found]', 'not-found'],
    ]
    for (const [route, ready, name] of views) {
      await open(page, pageUrl('hub', route))
      await page.waitForSelector(ready)
      await settle(page)
      await check(page, lang, name, { skip: STORED, tab: lang === 'en' })
    }

    // The log is a page of About, not of the main navigation.
    await open(page, pageUrl('hub', '/about'))
    // An update check the feed answers with 404: the dialog says so in a sentence.
    await page.waitForSelector('[data-testid=about-logs]')
    await waitFor(async () => {
      await peer.emit('trigger-update-check', null)
      return page.$('[data-testid=update-dialog][data-stage=failed]')
    }, 'the failed update check')
    assert.equal(
      (await page.textContent('[data-testid=update-error]')).trim(),
      lang === 'zh' ? '服务上找不到所需的内容。请稍后再试。' : 'The service does not have what was asked for. Try again later.',
    )
    await check(page, lang, 'update-failed', { skip: STORED })
    await page.click('[data-testid=update-close]')
    await page.click('[data-testid=about-logs]')
    await page.waitForSelector('[data-testid=log-line]')
    assert.equal(await page.$('[data-testid=nav-logs]'), null, 'no log entry in the sidebar')

    // A meeting whose upload failed: its stored failure in the page's language.
    await open(page, pageUrl('hub', `/meetings/${failedMeeting}`))
    await page.waitForSelector('[data-testid=meeting-failure]')
    assert.match(await page.textContent('[data-testid=meeting-failure]'), lang === 'zh' ? /^\[storage-put\] 存储上传停滞超时/ : /^\[storage-put\] The upload to storage stalled/)
    await check(page, lang, 'meeting-failed', { skip: STORED })

    // The agent chat with the steps of a running task and a permission question, as the runtime
    // sends them: the steps the chat names itself and the answers by their kind follow the
    // language; the runtime's own title is in the language it was started with.
    await open(page, pageUrl('hub', '/bram'))
    await page.waitForSelector('[data-testid=bram-runtime]')
    const agentSession = `languages-${lang}`
    await waitFor(async () => {
      await peer.emit('subagent:update', { session_id: agentSession, kind: 'tool_call', tool_call_id: 'read-1', title: '', tool_kind: 'Read', status: 'completed' })
      return page.$('[data-testid=bram-tool]')
    }, 'the agent step in the chat')
    await peer.emit('subagent:update', { session_id: agentSession, kind: 'subagent_tool', subagent_id: null, phase: 'pre_tool_call', tool_name: '', tool_call_id: 'sub-1' })
    await peer.emit('subagent:question', {
      session_id: agentSession,
      question_id: 1,
      question: lang === 'zh' ? '写入 weekly.txt' : 'Write weekly.txt',
      options: [
        { option_id: 'allow_once', name: '允许一次', kind: 'AllowOnce' },
        { option_id: 'allow_always', name: '始终允许', kind: 'AllowAlways' },
        { option_id: 'reject_once', name: '拒绝', kind: 'RejectOnce' },
        { option_id: 'reject_always', name: '始终拒绝', kind: 'RejectAlways' },
      ],
      timeout_ms: 60000,
    })
    await page.waitForSelector('[data-testid=bram-question] [data-testid=bram-option]')
    await waitFor(async () => (await page.$$('[data-testid=bram-tool]')).length === 2, 'the delegated step')
    const steps = await page.$$eval('[data-testid=bram-tool] summary', (els) => els.map((e) => e.textContent.trim()))
    assert.deepEqual(steps, lang === 'zh' ? ['读取文件', '↳ 子任务工具'] : ['Read a file', '↳ Sub-task tool'])
    const answers = await page.$$eval('[data-testid=bram-option]', (els) => els.map((e) => e.textContent.trim()))
    assert.deepEqual(answers, lang === 'zh' ? ['允许一次', '始终允许', '拒绝', '始终拒绝'] : ['Allow once', 'Always allow', 'Reject', 'Always reject'])
    await check(page, lang, 'bram-agent-steps', { skip: STORED })

    // Home: a minute's worth of short dictations reads in seconds, not "0 minutes".
    await open(page, pageUrl('hub', '/home'))
    const todaySpoken = await page.waitForSelector('[data-testid=total-today] [data-testid=duration]')
    await waitFor(async () => /^7\s?(秒|s)$/.test((await todaySpoken.textContent()).trim()), 'seconds spoken today')
    // History: modes by name, one total per line.
    await open(page, pageUrl('hub', '/history'))
    await page.waitForSelector('[data-testid=history-mode]')
    const modes = await page.$$eval('[data-testid=history-mode]', (els) => [...new Set(els.map((e) => e.textContent.trim()))].sort())
    assert.deepEqual(modes, lang === 'zh' ? ['听写', '翻译'] : ['Dictation', 'Translation'])
    // Statistics: the per-day chart covers each of the last 7 days.
    await open(page, pageUrl('hub', '/statistics'))
    await waitFor(async () => JSON.parse((await page.getAttribute('[data-testid=chart-day]', 'data-values')) ?? '[]').length === 7, 'seven days on the per-day axis')
    // Its date fields speak the interface language, not the browser's.
    await page.selectOption('[data-testid=stats-range]', 'custom')
    await page.click('[data-testid=stats-from]')
    await page.waitForSelector('[data-testid=stats-from-page]')
    assert.match((await page.textContent('[data-testid=date-month]')).trim(), lang === 'zh' ? /^\d{4}年\d{1,2}月$/ : /^[A-Z][a-z]+ \d{4}$/)
    assert.match((await page.textContent('[data-testid=stats-to]')).trim(), lang === 'zh' ? /^\d{4}年\d{1,2}月\d{1,2}日$/ : /^\d{1,2} [A-Z][a-z]{2,3} \d{4}$/)
    await check(page, lang, 'statistics-date-picker', { skip: STORED })
    // A day picked on the page becomes the field's value and closes the page.
    const now = new Date()
    const firstOfMonth = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-01`
    await page.click(`[data-testid=stats-from-page] [data-day="${firstOfMonth}"]`)
    await page.waitForSelector('[data-testid=stats-from-page]', { state: 'detached' })
    assert.equal(await page.getAttribute('[data-testid=stats-from]', 'data-value'), firstOfMonth)

    // The unknown address leads back home.
    await open(page, pageUrl('hub', '/no/such/view'))
    await page.click('[data-testid=not-found-home]')
    await waitFor(() => new URL(page.url()).hash === '#/home', 'the way back home')

    // ---- settings, every tab ----------------------------------------------------------------------
    await open(page, pageUrl('hub', '/settings'))
    for (const tab of ['shortcuts', 'language', 'meeting', 'system', 'about']) {
      await page.click(`[data-testid=settings-tab-${tab}]`)
      if (tab === 'meeting') await page.waitForSelector('[data-testid=meeting-notify_ready]')
      await settle(page)
      await check(page, lang, `settings-${tab}`, { skip: STORED, tab: lang === 'zh' })
    }

    // ---- preparing a recording (the prepared meeting goes when the view is left) ----------------
    const prepared = await peer.invoke('meeting_create', { input: { template: 'general', audio_format: 'webm' } })
    await open(page, pageUrl('hub', `/meetings/live/${prepared}`))
    await page.waitForSelector('[data-testid=live-start]')
    await settle(page)
    await check(page, lang, 'meeting-live', { skip: STORED })
    // Leaving without starting takes the prepared meeting away again.
    await page.click('[data-testid=live-cancel]')
    await waitFor(async () => {
      const listed = await peer.invoke('meeting_list', { template: null, search: null, offset: 0, limit: 50 })
      return !listed.some((m) => m.id === prepared)
    }, 'the prepared meeting to go')

    // ---- the agent chat says at once that no runtime is installed --------------------------------
    await open(page, pageUrl('hub', '/bram'))
    await page.fill('[data-testid=bram-input]', 'tidy my desktop')
    await page.click('[data-testid=bram-send]')
    const missing = await page.waitForSelector('[data-testid=bram-chat-error]', { timeout: 3000 })
    assert.match(await missing.textContent(), lang === 'zh' ? /尚未安装/ : /not installed/)
    assert.equal(await page.$('[data-testid=bram-awaiting]'), null, 'no reply is awaited')
    await check(page, lang, 'bram-no-runtime', { skip: STORED })

    // ---- the small windows ------------------------------------------------------------------------
    const small = await context.newPage()
    watch(small, 'small windows')
    await small.setViewportSize({ width: 280, height: 180 })
    await open(small, pageUrl('floating-bar', '/floating-bar'))
    await small.waitForSelector('[data-testid=floating-bar]')
    await waitFor(async () => {
      await peer.emit('fsm:state-changed', 'prewarming_hint')
      return small.$('[data-testid=warmup-hint]')
    }, 'the warm-up hint')
    // The hint must fit its window whole.
    const box = await small.$eval('[data-testid=warmup-hint]', (el) => {
      const r = el.getBoundingClientRect()
      return { bottom: r.bottom, right: r.right, clipped: el.scrollHeight > el.clientHeight + 1 }
    })
    assert.ok(box.bottom <= 180 && box.right <= 280 && !box.clipped, `the warm-up hint fits 280×180: ${JSON.stringify(box)}`)
    assert.match(await small.textContent('[data-testid=warmup-hint]'), /Fn \(Menu\)/)
    await check(small, lang, 'floating-bar-hint', { expectTitle: false })
    // The bar's states. A long live text is clipped at its start, so its newest words stay in
    // view; the label's own punctuation stays at its end.
    await small.setViewportSize({ width: 280, height: 90 })
    const labelEnds = () =>
      small.$eval('[data-testid=label]', (el) => {
        const text = el.querySelector('bdi') ?? el
        const node = text.firstChild
        const rect = (i) => {
          const r = document.createRange()
          r.setStart(node, i)
          r.setEnd(node, i + 1)
          return r.getBoundingClientRect()
        }
        const box = el.getBoundingClientRect()
        const n = node.textContent.length
        return { text: node.textContent, firstLeft: rect(0).left, lastRight: rect(n - 1).right, boxLeft: box.left, boxRight: box.right }
      })
    await peer.emit('session:mode', 'transcript')
    await peer.emit('session:state-changed', 'recording')
    const live = lang === 'zh' ? '今天下午三点的会议改到四点，请大家相互转告，会议室不变。' : 'the meeting at three this afternoon moves to four, please tell each other, same room.'
    await peer.emit('session:interim-text', live)
    await waitFor(async () => (await small.textContent('[data-testid=label]').catch(() => '')) === live, 'the live text on the bar')
    const clipped = await labelEnds()
    assert.ok(clipped.firstLeft < clipped.boxLeft, `the start of a long live text is clipped: ${JSON.stringify(clipped)}`)
    assert.ok(Math.abs(clipped.lastRight - clipped.boxRight) < 2, `its end stays in view: ${JSON.stringify(clipped)}`)
    await check(small, lang, 'floating-bar-live', { skip: '[data-testid=label]', expectTitle: false })
    await peer.emit('session:state-changed', 'finalizing_asr')
    await waitFor(async () => (await small.textContent('[data-testid=label]').catch(() => '')) === (lang === 'zh' ? '处理中…' : 'Processing…'), 'the processing label')
    const processing = await labelEnds()
    assert.ok(processing.lastRight > processing.firstLeft, `the ellipsis follows the word: ${JSON.stringify(processing)}`)
    assert.ok(processing.firstLeft >= processing.boxLeft - 1 && processing.lastRight <= processing.boxRight + 1, `a short label is whole: ${JSON.stringify(processing)}`)
    await check(small, lang, 'floating-bar-processing', { expectTitle: false })
    await peer.emit('session:state-changed', 'cancelled')
    await waitFor(async () => (await small.textContent('[data-testid=label]').catch(() => '')).trim() !== '', 'the cancelled label')
    await check(small, lang, 'floating-bar-cancelled', { expectTitle: false })
    await peer.emit('session:state-changed', 'idle')

    await peer.emit('fsm:state-changed', 'recording')
    await small.setViewportSize({ width: 280, height: 150 })
    await peer.emit('session:paste-failed', 'text that did not land')
    await small.waitForSelector('[data-testid=copy-dialog]')
    await check(small, lang, 'floating-bar-copy', { skip: '[data-testid=copy-text]', expectTitle: false })
    await small.click('[data-testid=copy-close]')

    await small.setViewportSize({ width: 360, height: 80 })
    await open(small, pageUrl('meeting-mini', '/meetings/mini'))
    await small.waitForSelector('[data-testid=mini-stop]')
    await check(small, lang, 'meeting-mini', { expectTitle: false })

    await small.setViewportSize({ width: 360, height: 420 })
    await open(small, pageUrl('meeting-highlight', '/meetings/highlight'))
    await small.waitForSelector('[data-testid=highlight-add]')
    await check(small, lang, 'meeting-highlight', { expectTitle: false })

    await small.setViewportSize({ width: 360, height: 140 })
    await open(small, pageUrl('meeting-detect-tip', '/meetings/detect-tip'))
    await small.waitForSelector('[data-testid=meeting-detect-tip]')
    await waitFor(async () => {
      await peer.emit('meeting:detect-tip', { app: 'us.zoom.xos', display_name: 'Zoom' })
      return (await small.getAttribute('[data-testid=meeting-detect-tip]', 'data-app')) === 'us.zoom.xos'
    }, 'the detection tip')
    await check(small, lang, 'meeting-detect-tip', { expectTitle: false })

    await small.setViewportSize({ width: 640, height: 80 })
    await open(small, pageUrl('meeting-live-caption', '/meetings/live-caption'))
    await waitFor(async () => {
      await peer.invoke('meeting_live_caption_push', { text: 'next quarter stays at the same price' })
      return (await small.textContent('[data-testid=caption-text]')).includes('same price')
    }, 'the live caption')
    await check(small, lang, 'meeting-live-caption', { skip: '[data-testid=caption-text]', expectTitle: false })
    await small.close()

    // ---- the hub's address without its token ----------------------------------------------------
    const bare = await context.newPage()
    await bare.goto(`http://127.0.0.1:${bridge.port}/?label=hub#/home`)
    await bare.waitForSelector('[data-testid=no-token]')
    assert.equal(await bare.$('[data-testid=sign-in-apple]'), null)
    await bare.close()

    // ---- Quorix quits under an open page ----------------------------------------------------------
    await open(page, pageUrl('hub', '/home'))
    await page.waitForSelector('[data-testid=how-to-dictate]')
    await settle(page)
    peer.close()
    await app.stop()
    await page.waitForSelector('[data-testid=app-not-running]')
    await check(page, lang, 'app-not-running', { skip: STORED })
    // Quorix runs again: on the port the page knows, with a new token the page learns by its
    // renewal; the view comes back fresh and a reload opens it with the new token.
    const quitPort = bridge.port
    const quitToken = bridge.token
    if (lang === 'zh') await strangerOnThePort(page, quitPort, quitToken)
    bridge = await app.start(appEnv)
    peer = connectPeer()
    assert.equal(bridge.port, quitPort, 'the bridge is back on its previous port')
    assert.notEqual(bridge.token, quitToken)
    await page.waitForSelector('[data-testid=app-not-running]', { state: 'detached', timeout: 30000 })
    await page.waitForSelector('[data-testid=how-to-dictate]')
    assert.equal(new URL(page.url()).searchParams.get('token'), bridge.token)
    await page.reload()
    await page.waitForSelector('[data-testid=how-to-dictate]')
  }

  // While its app is away the page keeps trying; a failed socket or request shows as a console
  // error, so only those are set aside.
  const errors = consoleErrors.filter(
    (e) => !/WebSocket connection to .* failed|Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(e),
  )
  assert.deepEqual({ faults, errors }, { faults: [], errors: [] }, 'texts in the wrong language, raw ids or console errors')
  console.log(`languages e2e: all views checked in both languages; screenshots in ${shots}`)
} finally {
  peer?.close()
  if (browser) await browser.close()
  if (app.running) await app.stop().catch((e) => console.error(String(e)))
  backend.close()
  await desktop.stop()
  rmSync(home, { recursive: true, force: true })
}

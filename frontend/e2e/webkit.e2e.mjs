// The pages in the engine users run: the application's own GTK windows and WebKit views on a
// private desktop (Xvfb, a session bus, a PulseAudio whose microphone speaks), driven through
// Debian's WebKitWebDriver. One application start serves every case:
// - a normal start (no test switch) refuses the WebDriver session;
// - every view in both interface languages: the sign-in, the first-run guide from its first step
//   to its last, the hub's views, every settings tab, the floating bar's states and the small
//   windows, with the language checks of the Chromium walk and a screenshot of each window;
// - no page text and no X window title carries the bridge token, every confirmation a view
//   asks for is an in-page dialog, and no page can register a service worker;
// - a meeting recorded from the microphone, its file checked (container, duration), and the
//   microphone let go when a recording cannot start.
// Screenshots go to the folder given as the second argument (<lang>-<view>.png).
// Usage: node e2e/webkit.e2e.mjs <quorix executable> [screenshot folder]
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import { BridgeClient } from '../src/bridge/client.js'
import { PrivateDesktop } from './desktop.mjs'
import { signIn } from './browser.mjs'
import { STORED, collectVisibleTexts, languageFaults } from './view_checks.mjs'
import { waiter } from './wait.mjs'
import { startEmptyBackend } from './empty_backend.mjs'
import { startDictationServices } from './dictation_services.mjs'
import { DrivenApp, WebKitDriverServer, WebKitPage, windowsByLabel } from './webkit.mjs'
import { mp4Duration } from './media_file.mjs'

const quorix = process.argv[2]
const shots = process.argv[3] ?? join(tmpdir(), 'quorix-webkit-screenshots')
assert.ok(quorix && existsSync(quorix), 'usage: webkit.e2e.mjs <quorix executable> [screenshot folder]')
mkdirSync(shots, { recursive: true })

const waitFor = waiter(30000)
const home = mkdtempSync(join(tmpdir(), 'quorix-webkit-'))
const dataDir = join(home, '.quorix')

const dictation = await startDictationServices()
const { server: backend, url: backendUrl } = await startEmptyBackend({ meetingsOnGet: true, answer: dictation.answer })

// What the microphone says: 16 kHz mono s16le speech.
const speechWav = join(home, 'speech.wav')
const speechRaw = join(home, 'speech.raw')
execFileSync('espeak-ng', ['-w', speechWav, 'We agreed to send the offer to the customer before Friday.'])
execFileSync('sox', [speechWav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', speechRaw])

const desktop = new PrivateDesktop(join(home, 'desktop'), waitFor, { display: true })
const env = {
  ...process.env,
  ...(await desktop.start()),
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  QUORIX_API_BASE_URL: backendUrl,
  QUORIX_PELION_BIN: '',
}
const rigEnv = { ...env }
const here = dirname(fileURLToPath(import.meta.url))
// The desktop's notification service, which shows what the pages notify.
const notifications = []
const notifier = spawn('/usr/bin/python3', [join(here, '..', '..', 'tests', 'support', 'notification_daemon.py')], {
  env: rigEnv,
  stdio: ['ignore', 'pipe', 'inherit'],
})
createInterface({ input: notifier.stdout }).on('line', (line) => notifications.push(JSON.parse(line)))
await waitFor(() => notifications.find((n) => n.ready), 'the notification service')
const server = new WebKitDriverServer(env, waitFor)
const app = new DrivenApp(dataDir, waitFor)

/**
 * The recording streams the sound server has open on its sources for the pages (the web process):
 * the application's own warm stream, which stays open after a dictation, is not the page's.
 */
function recordingStreams() {
  const out = spawnSync('pactl', ['list', 'source-outputs'], { env: rigEnv, encoding: 'utf8' })
  const own = app.bridge ? String(app.bridge.pid) : ''
  return out.stdout
    .split(/^Source Output #/m)
    .slice(1)
    .filter((block) => block.match(/application\.process\.id = "(\d+)"/)?.[1] !== own).length
}

/** A PNG of the application's mapped windows, read from the rig's screen. */
function screenShot(path) {
  execFileSync('/usr/bin/python3', [new URL('./x_window_shot.py', import.meta.url).pathname, String(app.bridge.pid), path], { env: rigEnv })
}

/** The names of every X window on the rig's display. */
function xWindowNames() {
  const out = execFileSync('xwininfo', ['-root', '-tree'], { env: rigEnv, encoding: 'utf8' })
  return [...out.matchAll(/^\s+0x[0-9a-f]+ "(.*)":/gm)].map((m) => m[1])
}

/** Runs xdotool on the rig's display: real key events through XTest, the X input focus. */
function xdotool(...args) {
  return execFileSync('xdotool', args, { env: rigEnv, encoding: 'utf8' }).trim()
}

// Where the run is, for the reader of a failed run's output.
const step = (what) => console.log(`webkit e2e: ${what}`)

let driver
const peers = new Map()
try {
  await server.start()

  // ---- a normal start refuses the session -----------------------------------------------------
  step('a normal start')
  app.forget()
  await assert.rejects(server.session(quorix, []), /session not created|SessionNotCreated|Failed|Timeout/i, 'a normal start accepts a WebDriver session')
  await app.started()
  await app.stop()
  // A driver that refused a session is not asked again.
  await server.stop()
  await server.start()

  // ---- the test switch: one start for every case -------------------------------------------------
  step('a start with the test switch')
  app.forget()
  driver = await server.session(quorix, ['--automation'])
  const bridge = await app.started()
  await driver.manage().setTimeouts({ pageLoad: 20000, script: 20000 })
  const page = new WebKitPage(driver, waitFor)
  const handles = await waitFor(async () => {
    const found = await windowsByLabel(driver)
    return found.size >= 8 ? found : null
  }, 'every window of the application in the session')
  const peer = (label) => {
    if (!peers.has(label)) {
      const c = new BridgeClient({ url: `ws://127.0.0.1:${bridge.port}/ipc?label=${label}&token=${bridge.token}`, label, WebSocketImpl: WebSocket })
      c.connect()
      peers.set(label, c)
    }
    return peers.get(label)
  }
  const control = peer('card-window')
  const show = (label) => peer(label).invoke('plugin:window|show')
  const hide = (label) => peer(label).invoke('plugin:window|hide')
  const pageUrl = (label, route) => `http://127.0.0.1:${bridge.port}/?label=${label}&token=${bridge.token}#${route}`
  const hashOf = async () => new URL(await page.url()).hash

  const faults = []
  // Faults of the confirmations and titles, kept apart: they name the in-page dialogs and the
  // window titles that follow each page's title.
  const dialogFaults = []
  const tokenFaults = (where, texts) => {
    for (const t of texts) if (t.includes(bridge.token)) faults.push(`${where}: the bridge token is on screen in "${t.replace(bridge.token, '<token>')}"`)
  }
  const checkXTitles = (when) => {
    for (const name of xWindowNames()) if (name.includes(bridge.token)) dialogFaults.push(`${when}: an X window is titled with the token`)
  }
  async function check(lang, name, { skip = '', expectTitle = true } = {}) {
    step(`${lang} ${name}`)
    const texts = await page.evaluate(collectVisibleTexts, skip)
    for (const f of languageFaults(texts, lang)) faults.push(`${lang} ${name}: ${f}`)
    tokenFaults(`${lang} ${name}`, await page.evaluate(collectVisibleTexts, ''))
    if (expectTitle) {
      const title = await page.title()
      if (!/ – Quorix$/.test(title)) faults.push(`${lang} ${name}: the page is titled "${title}"`)
      // The window list shows what the page calls itself.
      else if (!xWindowNames().includes(title)) dialogFaults.push(`${lang} ${name}: no X window is titled "${title}"`)
    }
    screenShot(join(shots, `${lang}-${name}.png`))
  }

  // A confirmation the view asks for: an in-page dialog, never the engine's own (whose title is
  // the page's address with its token). Either way it is answered with "cancel".
  async function confirmation(lang, name, opener) {
    await page.click(opener)
    const native = await waitFor(async () => {
      const alert = await driver.switchTo().alert().catch(() => null)
      if (alert) return { alert }
      const dialog = await page.$('[role=dialog], [role=alertdialog], dialog[open]')
      return dialog && (await dialog.isDisplayed()) ? { dialog } : null
    }, `the confirmation of ${opener}`)
    checkXTitles(`${lang} ${name}`)
    if (native.alert) {
      dialogFaults.push(`${lang} ${name}: ${opener} asks with the engine's own dialog ("${await native.alert.getText()}")`)
      await native.alert.dismiss()
      return
    }
    tokenFaults(`${lang} ${name}`, await page.evaluate(collectVisibleTexts, ''))
    screenShot(join(shots, `${lang}-${name}.png`))
    const cancel = await native.dialog.findElements({ css: '[data-testid=confirm-cancel]' })
    if (cancel.length !== 1) {
      dialogFaults.push(`${lang} ${name}: the dialog of ${opener} has no single cancel button`)
      return
    }
    await cancel[0].click()
  }

  // The session's events as every window hears them, in order.
  const heard = []
  control.listenAll(({ event, payload }) => {
    if (event.startsWith('session:') && event !== 'session:audio-level') heard.push({ event, payload })
  })
  const heardSince = (from, event, payload) =>
    waitFor(() => heard.slice(from).some((e) => e.event === event && JSON.stringify(e.payload) === JSON.stringify(payload)), `${event} ${JSON.stringify(payload)}`)

  // A dictation as the user makes it in the guide: the hub's window has the X input focus and
  // its page the demo field; the shortcut goes through the X server, the words into the
  // microphone, and the result must land in that field.
  async function focusHub() {
    const hub = xdotool('search', '--onlyvisible', '--pid', String(app.bridge.pid))
      .split('\n')
      .find((w) => / – Quorix$/.test(xdotool('getwindowname', w)))
    assert.ok(hub, 'the hub\'s X window')
    xdotool('windowfocus', hub)
    await waitFor(() => xdotool('getwindowfocus') === hub, 'the hub to have the X input focus')
  }
  async function dictateInGuide(field, keys, result) {
    dictation.result = result
    await focusHub()
    await waitFor(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), field), `${field} to have the focus`)
    const from = heard.length
    const pressUntil = async (state) => {
      xdotool('keydown', ...keys)
      await heardSince(from, 'session:state-changed', state)
      xdotool('keyup', ...[...keys].reverse())
    }
    await pressUntil('recording')
    desktop.feedMicrophone(readFileSync(speechRaw))
    await heardSince(from, 'session:interim-text', 'hello wor')
    await pressUntil('finalizing_asr')
    await heardSince(from, 'session:state-changed', 'completed')
    // The paste's verdict comes before the end: a text that landed is not offered for copying.
    const failed = heard.slice(from).filter((e) => e.event === 'session:paste-failed' || e.event === 'session:failure')
    assert.deepEqual(failed, [], `the dictation into ${field} was judged failed`)
    await waitFor(async () => (await page.evaluate((sel) => document.querySelector(sel)?.value, field)) === result, `"${result}" in ${field}`)
  }

  const pickLanguage = async (primary) => {
    const config = await control.invoke('get_config')
    await control.invoke('save_config', { config: { ...config, primary_language: primary } })
  }

  await waitFor(() => existsSync(join(dataDir, 'history.db')), 'the history file')
  const now = Math.floor(Date.now() / 1000)
  const rows = []
  for (let i = 0; i < 4; i++) rows.push(`(${now - i * 86400 - 60}, 7000, 'transcript', 'note ${i}', 'note ${i}', 6, 2, 'Editor', 'com.example.editor')`)
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataDir, 'history.db'),
    `INSERT INTO history (timestamp, duration_ms, mode, asr_text, refined_text, char_count, word_count, focused_app_name, focused_app_bundle_id) VALUES ${rows.join(',')}`])
  const meetingId = (await control.invoke('meeting_list', { template: null, search: null, offset: 0, limit: 10 }))[0]?.id
  assert.ok(meetingId, 'a demo meeting to open')

  await page.use(handles.get('hub'))
  await show('hub')

  // ---- a page's notification reaches the desktop's notification service -------------------------
  step('notifications')
  // The pages check the permission before they notify; for their own origin it is granted.
  assert.equal(await page.evaluate(() => Notification.permission), 'granted')
  await page.evaluate(() => void new Notification('Quorix notification check', { body: 'shown on the desktop' }))
  const shown = await waitFor(() => notifications.find((n) => n.summary === 'Quorix notification check'), 'the notification on the desktop')
  assert.equal(shown.body, 'shown on the desktop')

  // ---- no page can leave a service worker in the application's origin ------------------------
  // The origin is a secure one, where WebKit offers service workers unless the views turn them off.
  step('service workers')
  assert.equal(await page.evaluate(() => isSecureContext), true)
  assert.equal(await page.evaluate(() => typeof navigator.serviceWorker), 'undefined')
  assert.equal(await page.evaluate(() => typeof ServiceWorkerRegistration), 'undefined')

  for (const [lang, primary] of [['zh', '简体中文'], ['en', 'English']]) {
    step(`${lang}: sign-in and guide`)
    await show('hub')
    await pickLanguage(primary)
    await page.use(handles.get('hub'))

    // ---- signed out: the sign-in --------------------------------------------------------------
    await control.invoke('auth_clear_session')
    await page.open(pageUrl('hub', '/home'))
    await page.waitForSelector('[data-testid=sign-in-apple]')
    await check(lang, 'login')
    // Waiting for the browser: the address with Copy, Open again and Cancel; Cancel ends it.
    await page.click('[data-testid=sign-in-apple]')
    await page.waitForSelector('[data-testid=sign-in-open-again]')
    await waitFor(async () => (await page.evaluate(() => document.querySelector('[data-testid=sign-in-address]')?.value)) || null, 'the sign-in address')
    await check(lang, 'login-waiting')
    await page.click('[data-testid=sign-in-cancel]')
    await page.waitForSelector('[data-testid=sign-in-apple]', 'the sign-in back at its start')

    // ---- the first-run guide, every step -----------------------------------------------------------
    await signIn(control)
    const config = await control.invoke('get_config')
    await control.invoke('save_config', { config: { ...config, onboarding_completed: false } })
    await page.open(pageUrl('hub', '/onboarding'))
    await page.waitForSelector('[data-testid=onboarding-step][data-step=PERMISSIONS]')
    await page.waitForSelector('[data-testid=perm-microphone]')
    for (let n = 0; ; n++) {
      const step = await page.attribute('[data-testid=onboarding-step]', 'data-step')
      if (step === 'MIC_TEST') {
        // The level follows the recording of the microphone: it rises while the words play. The
        // step may start recording only after the first words played, so they play again until
        // the level moves.
        const speech = readFileSync(speechRaw)
        const speechMs = (speech.length / 32000) * 1000 // 16 kHz, 2 bytes a sample
        let fedAt = 0
        await waitFor(async () => {
          if (Date.now() - fedAt > speechMs) {
            desktop.feedMicrophone(speech)
            fedAt = Date.now()
          }
          return Number(await page.attribute('[data-testid=mic-level]', 'data-level')) > 0.1
        }, 'the microphone level to move')
      }
      if (step === 'DICTATE_DEMO' || step === 'TRANSLATE_DEMO') {
        const translates = step === 'TRANSLATE_DEMO'
        const field = `[data-testid=demo-field-${translates ? 'translate' : 'dictate'}]`
        // Each demo starts empty: nothing of the step before carries over.
        assert.equal(await page.evaluate((sel) => document.querySelector(sel)?.value, field), '', `${field} starts empty`)
        assert.equal(await page.$('[data-testid=demo-latest]'), null, `${step} shows no earlier result`)
        const result = `${lang === 'zh' ? (translates ? '翻译' : '听写') : translates ? 'Translated' : 'Dictated'} ${n}`
        await dictateInGuide(field, translates ? ['Shift_L', 'Menu'] : ['Menu'], result)
      }
      await check(lang, `onboarding-${n}-${step.toLowerCase()}`, { skip: STORED })
      if (step === 'COMPLETION') break
      await page.waitForSelector('[data-testid=onboarding-next]:not([disabled])', `the guide to let the user past ${step}`)
      await page.click('[data-testid=onboarding-next]')
      await waitFor(async () => (await page.attribute('[data-testid=onboarding-step]', 'data-step')) !== step, `the guide to leave ${step}`)
    }
    await page.click('[data-testid=onboarding-finish]')
    await waitFor(async () => (await hashOf()) === '#/home', 'the guide to end on Home')
    assert.equal((await control.invoke('get_config')).onboarding_completed, true)

    step(`${lang}: the hub's views`)
    // ---- the hub's views -------------------------------------------------------------------------
    for (const [route, ready, name] of [
      ['/home', '[data-testid=how-to-dictate]', 'home'],
      ['/dictation', '[data-testid=tab-history]', 'dictation'],
      ['/history', '[data-testid=history-row]', 'history'],
      ['/dictionary', '[data-testid=dictionary-new]', 'dictionary'],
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
    ]) {
      await page.open(pageUrl('hub', route))
      await page.waitForSelector(ready, `${route} to show ${ready}`)
      await check(lang, name, { skip: STORED })
    }
    step(`${lang}: confirmations`)

    // ---- every confirmation, answered with "cancel": nothing is lost ----------------------------
    await page.open(pageUrl('hub', '/history'))
    await page.waitForSelector('[data-testid=history-row]')
    await confirmation(lang, 'confirm-clear-history', '[data-testid=clear-history]')
    await page.waitForSelector('[data-testid=history-row]', 'the history kept after a cancelled clear')
    await page.open(pageUrl('hub', `/meetings/${meetingId}`))
    await page.waitForSelector('[data-testid=meeting-detail]')
    await confirmation(lang, 'confirm-meeting-summary', '[data-testid=meeting-summarize]')
    if (await page.$('[data-testid=speaker]')) await confirmation(lang, 'confirm-speaker-name', '[data-testid=speaker]')
    await confirmation(lang, 'confirm-meeting-delete', '[data-testid=meeting-delete]')
    assert.ok(await control.invoke('meeting_get', { meetingId }), 'the meeting kept after a cancelled deletion')

    // ---- settings, every tab ----------------------------------------------------------------------
    await page.open(pageUrl('hub', '/settings'))
    for (const tab of ['shortcuts', 'language', 'meeting', 'system', 'about']) {
      await page.click(`[data-testid=settings-tab-${tab}]`)
      if (tab === 'meeting') await page.waitForSelector('[data-testid=meeting-notify_ready]')
      await check(lang, `settings-${tab}`, { skip: STORED })
    }
    checkXTitles(`${lang} hub`)

    await hide('hub')
    step(`${lang}: the floating bar`)
    // ---- the floating bar's states, in its own window ---------------------------------------------
    await page.use(handles.get('floating-bar'))
    await page.open(pageUrl('floating-bar', '/floating-bar'))
    await page.waitForSelector('[data-testid=floating-bar]')
    await show('floating-bar')
    const barState = () => page.attribute('[data-testid=floating-bar]', 'data-state')
    const barShows = async (state) => {
      await waitFor(async () => (await barState()) === state, `the bar to show ${state}`)
    }
    await waitFor(async () => {
      await control.emit('fsm:state-changed', 'prewarming_hint')
      return page.$('[data-testid=warmup-hint]')
    }, 'the warm-up hint')
    await check(lang, 'floating-bar-hint', { expectTitle: false })
    await control.emit('fsm:state-changed', 'idle')
    await control.emit('session:mode', 'transcript')
    await control.emit('session:state-changed', 'connecting_asr')
    await barShows('connecting_asr')
    await check(lang, 'floating-bar-connecting', { expectTitle: false })
    await control.emit('session:state-changed', 'recording')
    await barShows('recording')
    await control.emit('session:interim-text', lang === 'zh' ? '我们周五前' : 'we agreed to')
    await page.waitForSelector('[data-testid=cancel]')
    await check(lang, 'floating-bar-recording', { skip: '[data-testid=label]', expectTitle: false })
    await control.emit('session:state-changed', 'finalizing_asr')
    await barShows('finalizing_asr')
    await check(lang, 'floating-bar-processing', { expectTitle: false })
    await control.emit('session:state-changed', 'failed')
    await barShows('failed')
    screenShot(join(shots, `${lang}-floating-bar-failed.png`))
    await barShows('idle')
    await show('floating-bar')
    await control.emit('session:paste-failed', 'text that did not land')
    await page.waitForSelector('[data-testid=copy-dialog]')
    await check(lang, 'floating-bar-copy', { skip: '[data-testid=copy-text]', expectTitle: false })
    await page.click('[data-testid=copy-close]')
    await hide('floating-bar')

    step(`${lang}: the small windows`)
    // ---- the small windows, each in its own window ------------------------------------------------
    for (const [label, route, ready, name, prepare, skip] of [
      ['meeting-mini', '/meetings/mini', '[data-testid=mini-stop]', 'meeting-mini'],
      ['meeting-highlight', '/meetings/highlight', '[data-testid=highlight-add]', 'meeting-highlight'],
      ['meeting-detect-tip', '/meetings/detect-tip', '[data-testid=meeting-detect-tip][data-app="us.zoom.xos"]', 'meeting-detect-tip',
        () => control.emit('meeting:detect-tip', { app: 'us.zoom.xos', display_name: 'Zoom' })],
      ['meeting-live-caption', '/meetings/live-caption', '[data-testid=caption-text]', 'meeting-live-caption',
        () => control.invoke('meeting_live_caption_push', { text: 'next quarter stays at the same price' }), '[data-testid=caption-text]'],
      ['avatar-window', '/avatar', '[data-testid=avatar][data-loaded=true]', 'avatar'],
    ]) {
      await page.use(handles.get(label))
      await page.open(pageUrl(label, route))
      await show(label)
      // The avatar's window takes its size and place when the assistant shows it: here by hand,
      // through the X server.
      if (label === 'avatar-window') {
        // The one window of the application shown now.
        const avatar = await waitFor(() => xdotool('search', '--onlyvisible', '--pid', String(app.bridge.pid)).split('\n')[0], 'the avatar\'s X window')
        xdotool('windowsize', avatar, '360', '520')
        xdotool('windowmove', avatar, '200', '200')
      }
      await waitFor(async () => {
        if (prepare) await prepare()
        return page.$(ready)
      }, `${label} to show ${ready}`)
      await check(lang, name, { skip: skip ?? '', expectTitle: false })
      checkXTitles(`${lang} ${label}`)
      await hide(label)
    }
  }

  await show('hub')
  step('a meeting recorded')
  // ---- a meeting recorded from the microphone ------------------------------------------------------
  await page.use(handles.get('hub'))
  desktop.feedMicrophone(readFileSync(speechRaw))
  // A recorder that cannot start lets the microphone go at once.
  await page.open(pageUrl('hub', '/meetings'))
  await page.click('[data-testid=meeting-new]')
  await waitFor(async () => (await hashOf()).startsWith('#/meetings/live/'), 'a preparation view')
  await page.evaluate(() => {
    const Real = window.MediaRecorder
    window.MediaRecorder = class extends Real {
      constructor() {
        throw new DOMException('The MediaRecorder is unsupported on this platform', 'NotSupportedError')
      }
    }
  })
  await page.click('[data-testid=live-start]')
  await page.waitForSelector('[data-testid=live-error]')
  assert.match(await page.text('[data-testid=live-error]'), /unsupported on this platform/)
  await waitFor(() => recordingStreams() === 0, 'the microphone to be let go after the failed start')

  // The real recorder: WebKit here records MP4 (AAC) only.
  await page.open(pageUrl('hub', '/meetings'))
  await page.click('[data-testid=meeting-new]')
  await waitFor(async () => (await hashOf()).startsWith('#/meetings/live/'), 'a preparation view')
  const recordedId = (await hashOf()).slice('#/meetings/live/'.length)
  assert.equal((await control.invoke('meeting_get', { meetingId: recordedId })).meeting.audio_format, 'm4a')
  await page.click('[data-testid=live-start]')
  await page.waitForSelector(`[data-testid=recorder][data-meeting="${recordedId}"]`, 'the recorder to run')
  assert.ok(recordingStreams() >= 1, 'the recorder hears the microphone')
  await waitFor(async () => Number(await page.attribute('[data-testid=recorder]', 'data-elapsed')) >= 4000, 'four seconds of recording')
  await page.click('[data-testid=recorder-stop]')
  await page.waitForSelector('[data-testid=notes-question]')
  await page.click('[data-testid=notes-transcript]')
  await page.click('[data-testid=notes-process]')
  const saved = await waitFor(async () => (await control.invoke('meeting_get', { meetingId: recordedId })).meeting.audio_local_path, 'the recording on disk')
  assert.ok(saved.endsWith('.m4a'), saved)
  copyFileSync(saved, join(shots, 'meeting-recording.m4a'))
  const cut = { bytes: 0 }
  const seconds = mp4Duration(readFileSync(saved), cut)
  // WebKit's recorder sometimes hands over its last fragment a few hundred bytes short; the
  // fragments before it play.
  if (cut.bytes) console.log(`webkit e2e: the recording's last fragment lacks ${cut.bytes} bytes`)
  // mp4mux (WebKit falls back to it without the fragmenting muxer) may write a shorter duration
  // than was recorded: a file that plays is what counts.
  assert.ok(seconds > 1 && seconds < 60, `the recording lasts ${seconds} s`)
  await waitFor(() => recordingStreams() === 0, 'the microphone to be let go after the recording')

  assert.deepEqual(faults, [], 'texts in the wrong language, raw ids, missing titles or the token on screen')
  assert.deepEqual(dialogFaults, [], 'confirmations in the engine\'s own dialog, window titles that do not follow the page, or a window titled with the token')
  // ---- the tray's Quit keys in the hub end the application ------------------------------------
  step('Ctrl+Q in the hub')
  await page.open(pageUrl('hub', '/home'))
  await page.waitForSelector('[data-testid=how-to-dictate]')
  await focusHub()
  xdotool('key', 'ctrl+q')
  await waitFor(() => !app.alive(), 'Ctrl+Q to end the application')
  console.log(`webkit e2e: every view in both languages, the bar, the guide and a ${seconds.toFixed(1)} s meeting recorded in WebKit; screenshots in ${shots}`)
} finally {
  for (const p of peers.values()) p.close()
  if (driver) await driver.quit().catch(() => undefined)
  await app.stop().catch((e) => console.error(String(e)))
  await server.stop()
  backend.close()
  await dictation.close()
  notifier.kill()
  await desktop.stop()
  rmSync(home, { recursive: true, force: true })
}

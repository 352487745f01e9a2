// The hub's own duties and the devices view in headless Chromium against the real application:
// the update dialog (the back-end's background check, a check asked for by the tray, the
// download with progress and its signature check against a loopback feed signed with a real
// minisign key), skill links (the pending request at start and later ones, the question,
// installation from a loopback backend, a failure, a request without a version) and the
// devices view (the watcher's real state, the device events, one page per device kind,
// rescanning). Writes screenshots (1280×800) into the folder given as the second argument.
// Usage: node e2e/hub_extras.e2e.mjs <quorix executable> [screenshot folder]
import { execFileSync, spawn } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { launchChromium, signIn } from './browser.mjs'
import WebSocket from 'ws'
import { BridgeClient } from '../src/bridge/client.js'
import { AppProcess } from './app_process.mjs'
import { waiter } from './wait.mjs'

const quorix = process.argv[2]
const shots = process.argv[3] ?? join(tmpdir(), 'quorix-hub-extras-screenshots')
assert.ok(quorix && existsSync(quorix), 'usage: hub_extras.e2e.mjs <quorix executable> [screenshot folder]')
mkdirSync(shots, { recursive: true })

const waitFor = waiter(30000)

const home = mkdtempSync(join(tmpdir(), 'quorix-hub-extras-'))
const dataDir = join(home, '.quorix')
const keys = join(home, 'keys')
mkdirSync(keys)

// ---- a signed update: a real minisign key pair, the file and its signature ------------------
execFileSync('minisign', ['-G', '-W', '-p', join(keys, 'k.pub'), '-s', join(keys, 'k.key')], { stdio: 'ignore' })
const updateBytes = randomBytes(300 * 1024)
writeFileSync(join(keys, 'update.bin'), updateBytes)
execFileSync('minisign', ['-S', '-s', join(keys, 'k.key'), '-m', join(keys, 'update.bin')], { stdio: 'ignore' })
const updateSignature = readFileSync(join(keys, 'update.bin.minisig'), 'utf8')
let servedUpdate = updateBytes
// The feed offers nothing until the test turns the offer on.
let offering = false

// ---- a skill package -------------------------------------------------------------------------
execFileSync('python3', ['-c', `import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('notes/SKILL.md', '---\\nname: Notes\\ndescription: Takes notes\\n---\\nWrite it down.\\n')`, join(keys, 'notes.zip')])
const skillZip = readFileSync(join(keys, 'notes.zip'))

// ---- the backend: skill downloads and the update feed -----------------------------------------
const requests = []
const backend = createServer((req, res) => {
  requests.push(req.url)
  const url = new URL(req.url, 'http://127.0.0.1')
  if (url.pathname === '/api/v1/skills/notes/download' && url.searchParams.get('version') === '1.2.0') {
    res.writeHead(302, { location: `${backendUrl}/pkg/notes.zip`, 'x-skill-sha256': createHash('sha256').update(skillZip).digest('hex') })
    res.end()
  } else if (url.pathname === '/pkg/notes.zip') {
    res.writeHead(200, { 'content-type': 'application/zip', 'content-length': skillZip.length })
    res.end(skillZip)
  } else if (url.pathname === '/api/releases/update/linux/x86_64' && !offering) {
    res.writeHead(204)
    res.end()
  } else if (url.pathname === '/api/releases/update/linux/x86_64') {
    res.writeHead(200, { 'content-type': 'application/json' })
    res.end(JSON.stringify({
      version: '9.0.0',
      notes: 'Faster start-up',
      pub_date: '2026-12-01T00:00:00Z',
      platforms: { 'linux-x86_64': { url: `${backendUrl}/dl/quorix.update`, signature: updateSignature } },
    }))
  } else if (url.pathname === '/dl/quorix.update') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': servedUpdate.length })
    res.end(servedUpdate)
  } else {
    res.writeHead(404, { 'content-type': 'application/json' })
    res.end('{"error":"not here"}')
  }
})
await new Promise((r) => backend.listen(0, '127.0.0.1', r))
const backendUrl = `http://127.0.0.1:${backend.address().port}`

const env = { ...process.env, HOME: home, QUORIX_API_BASE_URL: backendUrl, QUORIX_UPDATE_PUBKEY: readFileSync(join(keys, 'k.pub'), 'utf8') }
const quorixApp = new AppProcess(quorix, dataDir, waitFor)

/** A second launch with a link: it hands the link to the running instance and ends. */
function openLink(link) {
  return new Promise((resolve, reject) => {
    const child = spawn(quorix, [link], { env, stdio: 'ignore' })
    child.on('error', reject)
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`the link launch ended with ${code}`))))
  })
}

let browser
let peer
try {
  const bridge = await startAndSignIn()
  browser = await launchChromium(['--disable-gpu', '--disable-background-timer-throttling', '--disable-renderer-backgrounding'])
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage()
  const hubUrl = (route) => `http://127.0.0.1:${bridge.port}/?label=hub&token=${bridge.token}#${route}`
  const hashOf = () => new URL(page.url()).hash
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) })
  const text = async (selector) => (await page.textContent(selector))?.trim()

  // ---- updates ---------------------------------------------------------------------------------
  await page.goto(hubUrl('/home'))
  await page.waitForSelector('[data-testid=sidebar]')
  // The back-end's own check (12 s after start-up, then every 6 hours) finds nothing; from then on
  // only the hub asks the feed, so no announcement can open the dialog in a later scenario.
  const feedChecks = () => requests.filter((u) => u.startsWith('/api/releases/update/')).length
  await waitFor(() => feedChecks() === 1, "the back-end's background check", 60000)
  offering = true
  // An announced offer: its version, notes and date.
  const offer = { version: '9.0.0', body: 'Faster start-up', date: '2026-12-01T00:00:00Z' }
  await waitFor(async () => {
    await peer.emit('update-available', offer)
    return page.$('[data-testid=update-dialog][data-stage=offer]')
  }, 'the announced offer')
  assert.equal(await text('[data-testid=update-version]'), 'v9.0.0')
  assert.equal(await text('[data-testid=update-notes]'), 'Faster start-up')
  assert.match(await text('[data-testid=update-date]'), /2026-12-01T00:00:00Z/)
  await shot('update-offer')
  await page.click('[data-testid=update-close]')
  await page.waitForSelector('[data-testid=update-dialog]', { state: 'detached' })

  // The tray asks for a check: the hub asks the feed itself.
  const checksBefore = feedChecks()
  await peer.emit('trigger-update-check', null)
  await page.waitForSelector('[data-testid=update-dialog][data-stage=offer]')
  assert.ok(feedChecks() > checksBefore, 'the check reached the feed')

  const progress = []
  const stopProgress = peer.listen('updater:download-progress', ({ payload }) => progress.push(payload))
  await page.click('[data-testid=update-install]')
  await page.waitForSelector('[data-testid=update-dialog][data-stage=downloaded]')
  stopProgress()
  const staged = join(dataDir, 'updates', 'quorix-9.0.0.update')
  assert.ok(readFileSync(staged).equals(updateBytes), 'the verified download is the signed file')
  assert.match(await text('[data-testid=update-downloaded]'), /quorix-9\.0\.0\.update/)
  // This build has no installer: the dialog says so instead of restarting.
  assert.match(await text('[data-testid=update-install-error]'), /无法自动安装。请用系统的软件包管理器安装下载的文件。/)
  assert.ok(progress.length >= 2, `progress events: ${JSON.stringify(progress)}`)
  assert.deepEqual(progress.at(-1), { downloaded: updateBytes.length, total: updateBytes.length })
  for (let i = 1; i < progress.length; i++) assert.ok(progress[i].downloaded >= progress[i - 1].downloaded)
  await shot('update-downloaded')
  await page.click('[data-testid=update-close]')

  // A file that is not the signed one is refused and not kept.
  rmSync(staged)
  servedUpdate = Buffer.from(updateBytes)
  servedUpdate[1000] ^= 0xff
  await peer.emit('trigger-update-check', null)
  await page.waitForSelector('[data-testid=update-dialog][data-stage=offer]')
  await page.click('[data-testid=update-install]')
  await page.waitForSelector('[data-testid=update-dialog][data-stage=failed]')
  assert.match(await text('[data-testid=update-error]'), /^下载的文件已损坏或来源不可信/)
  assert.deepEqual(readdirSync(join(dataDir, 'updates')), [])
  await page.click('[data-testid=update-close]')
  offering = false

  // ---- skill links ---------------------------------------------------------------------------------
  // A link opened before the hub page: the request waits in the back-end for the page's start.
  await page.goto('about:blank')
  await openLink('quorix://install-skill?slug=notes&version=1.2.0')
  await page.goto(hubUrl('/home'))
  await page.waitForSelector('[data-testid=skill-install-question]')
  assert.equal(await text('[data-testid=skill-install-text]'), '安装技能 "notes" v1.2.0？')
  await waitFor(() => hashOf() === '#/bram', `the hub to open /bram (at ${hashOf()})`)
  await shot('skill-install-question')
  await page.click('[data-testid=skill-install-confirm]')
  await waitFor(async () => (await text('[data-testid=skill-install-result]'))?.startsWith('已安装 "notes"'), 'the installed notice')
  assert.match(readFileSync(join(dataDir, 'pelion', 'home', 'skills', 'notes', 'SKILL.md'), 'utf8'), /name: Notes/)
  const skills = await peer.invoke('subagent_list_skills')
  assert.ok(JSON.stringify(skills).includes('Notes'), `installed skills: ${JSON.stringify(skills)}`)
  await shot('skill-installed')

  // Every question the hub puts from here on.
  await page.evaluate(() => {
    window.questions = []
    new MutationObserver(() => {
      const q = document.querySelector('[data-testid=skill-install-text]')?.textContent?.trim()
      if (q && window.questions.at(-1) !== q) window.questions.push(q)
    }).observe(document.body, { childList: true, subtree: true, characterData: true })
  })
  const questions = () => page.evaluate(() => window.questions)

  // A link while the page runs, whose download fails; then declined.
  await openLink('quorix://install-skill?slug=missing&version=2')
  await page.waitForSelector('[data-testid=skill-install-question]')
  await page.click('[data-testid=skill-install-confirm]')
  await waitFor(async () => (await text('[data-testid=skill-install-result]'))?.startsWith('技能未能安装。'), 'the failure notice')
  assert.match(await text('[data-testid=skill-install-result]'), /^技能未能安装。服务上找不到所需的内容。请稍后再试。×?$/)

  // A version of blanks is no version: no question, no download; the next link is asked as usual.
  const downloadsBefore = requests.filter((u) => u.startsWith('/api/v1/skills/')).length
  await openLink('quorix://install-skill?slug=blank&version=%20%20')
  await openLink('quorix://install-skill?slug=later&version=3')
  await waitFor(async () => (await questions()).includes('安装技能 "later" v3？'), 'the question for the later link')
  await page.click('[data-testid=skill-install-cancel]')
  await page.waitForSelector('[data-testid=skill-install-question]', { state: 'detached' })
  assert.deepEqual(await questions(), ['安装技能 "missing" v2？', '安装技能 "later" v3？'])
  assert.equal(requests.filter((u) => u.startsWith('/api/v1/skills/')).length, downloadsBefore, 'nothing downloaded')

  // ---- the devices view --------------------------------------------------------------------------
  await page.goto(hubUrl('/devices'))
  await page.waitForSelector('[data-testid=watcher-state][data-watching=true]')
  const state = await peer.invoke('companion_device_get_state')
  assert.equal(state.watching, true)
  // What this machine really has (no Bluetooth adapter, no companion device here): the view
  // shows the watcher's own list.
  assert.equal(Number(await page.getAttribute('[data-testid=device-count]', 'data-count')), state.devices.length)
  const supported = await peer.invoke('companion_device_list_supported')
  assert.equal((await page.$$('[data-testid=supported-device]')).length, supported.length)
  await shot('devices-landing')

  // The device events, as the watcher and the device tasks send them.
  const detected = (profile_id, model, ui_component, extra = {}) => ({
    profile_id, brand: 'Maker', model, ui_component, features: ['dictation'], link: 'hid', ble_address: null,
    hid_path: `/dev/hidraw-${profile_id}`, connected: true, ready: true, battery_percent: null, firmware: '1.0', sample_16k: true, ...extra,
  })
  const list = [detected('tamiro-alder', 'ALDER', 'tamiro-alder'), detected('voice-mouse-bt', 'Dunlin', 'voice-mouse'), detected('pad-x', 'PadX', 'pad')]
  const tabs = () => page.$$eval('[data-testid=device-tab]', (els) => els.map((e) => e.textContent.trim()))
  await waitFor(async () => {
    await peer.emit('companion-device:state-changed', list)
    return (await tabs()).length === 3
  }, 'the view to receive the device list')
  assert.deepEqual(await tabs(), ['ALDER', 'Dunlin', 'PadX'])
  for (const [i, want] of ['tamiro-alder', 'voice-mouse', 'generic'].entries()) {
    await page.click(`[data-testid=device-tab]:nth-of-type(${i + 2})`)
    await page.waitForSelector(`[data-testid=device-page][data-page=${want}]`)
  }

  await page.click('[data-testid=device-tab]:has-text("ALDER")')
  await peer.emit('companion-device:status', { profile_id: 'tamiro-alder', kind: 'battery', percent: 42, sub: 0 })
  await waitFor(async () => (await text('[data-testid=device-battery]')) === '42%', 'the battery status')
  await peer.emit('companion-device:status', { profile_id: 'tamiro-alder', kind: 'model', model: 'ALDER II' })
  await waitFor(async () => (await text('[data-testid=device-model]')) === 'ALDER II', 'the model status')
  for (let i = 1; i <= 55; i++) {
    await peer.emit('tamiro:input-report', { profile_id: 'tamiro-alder', usage_page: 1, usage: 6, bytes_hex: `VK=0x${i} MAKE`, action: null })
  }
  const reports = () => page.$$eval('[data-testid=report] code', (els) => els.map((e) => e.textContent.trim()))
  await waitFor(async () => (await reports())[0] === 'VK=0x55 MAKE', 'the newest report first')
  assert.equal((await reports()).length, 50)
  assert.equal((await reports())[49], 'VK=0x6 MAKE')
  await shot('devices-tamiro-alder')

  // The selected device goes: the first one left is shown.
  await peer.emit('companion-device:state-changed', [list[1], list[2]])
  await page.waitForSelector('[data-testid=device-page][data-page=voice-mouse]')
  assert.equal(await page.getAttribute('[data-testid=device-tab][aria-selected=true]', 'data-key'), 'voice-mouse-bt|/dev/hidraw-voice-mouse-bt')

  // Rescanning stops and starts the watcher: its real list again, still watching.
  await page.click('[data-testid=device-tab-landing]')
  await page.click('[data-testid=devices-rescan]')
  await waitFor(async () => Number(await page.getAttribute('[data-testid=device-count]', 'data-count')) === state.devices.length, 'the real list after a rescan')
  await page.waitForSelector('[data-testid=watcher-state][data-watching=true]')
  assert.equal((await peer.invoke('companion_device_get_state')).watching, true)

  // Leaving the view stops its listening; the watcher keeps running.
  await page.click('[data-testid=nav-home]')
  await waitFor(() => hashOf() === '#/home', 'the home view')
  assert.equal((await peer.invoke('companion_device_get_state')).watching, true)

  console.log(`hub extras e2e: all scenarios passed; screenshots in ${shots}`)
} finally {
  peer?.close()
  if (browser) await browser.close()
  if (quorixApp.running) await quorixApp.stop().catch((e) => console.error(String(e)))
  backend.close()
  rmSync(home, { recursive: true, force: true })
}

async function startAndSignIn() {
  const bridge = await quorixApp.start(env)
  peer = new BridgeClient({ url: `ws://127.0.0.1:${bridge.port}/ipc?label=card-window&token=${bridge.token}`, label: 'card-window', WebSocketImpl: WebSocket })
  peer.connect()
  await signIn(peer)
  return bridge
}

// Drives the meetings views, the hub's meeting recorder and its windows in headless Chromium
// against the real application. Loopback servers stand in for the backend service (meeting
// paths, service configuration, file transcription, language model) and for cloud storage;
// Chromium's fake media stream is the microphone. Covers: a meeting pulled from the cloud with
// its transcript, speakers, summary and mind map; renaming a speaker, an action item, a
// question, the Markdown export and deletion; a 5 s recording with pause from the mini window,
// highlights from the panel, the stop question and the whole upload; an upload cut by a reload
// or by a dropped connection and resumed after a reload; a recording in a web view that records
// no webm; the cloud pull with more local meetings than one list holds; the caption and
// detection windows. Writes a screenshot of every meetings view
// (1280×800) into the folder given as the second argument.
// Usage: node e2e/meetings.e2e.mjs <quorix executable> [screenshot folder]
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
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
const shots = process.argv[3] ?? join(tmpdir(), 'quorix-meeting-screenshots')
assert.ok(quorix && existsSync(quorix), 'usage: meetings.e2e.mjs <quorix executable> [screenshot folder]')
mkdirSync(shots, { recursive: true })

const LIMIT_MS = 60000

const waitFor = waiter(LIMIT_MS)

// The container a recording file really is, read from its first bytes.
function containerOf(path) {
  const head = readFileSync(path).subarray(0, 12)
  if (head.subarray(0, 4).toString('latin1') === 'OggS') return 'ogg'
  if (head.length >= 4 && head.readUInt32BE(0) === 0x1a45dfa3) return 'webm'
  if (head.subarray(4, 8).toString('latin1') === 'ftyp') return 'm4a'
  return 'unknown'
}

const home = mkdtempSync(join(tmpdir(), 'quorix-meetings-'))
const dataDir = join(home, '.quorix')

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = []
    req.on('data', (c) => parts.push(c))
    req.on('end', () => resolve(Buffer.concat(parts)))
    req.on('error', reject)
  })
}

function cors(res) {
  res.setHeader('access-control-allow-origin', '*')
  res.setHeader('access-control-allow-methods', 'GET, POST, PUT, DELETE, OPTIONS')
  res.setHeader('access-control-allow-headers', 'authorization, content-type')
}

function json(res, status, value) {
  cors(res)
  res.writeHead(status, { 'content-type': 'application/json' })
  res.end(JSON.stringify(value))
}

// ---- cloud storage: presigned PUTs land here, the transcription service reads them back -----
const stored = new Map() // meeting id → Buffer
const storage = { cutNext: null, cut: [], puts: [], dropping: new Set() }
const storageServer = createServer(async (req, res) => {
  if (req.method === 'OPTIONS') {
    cors(res)
    res.writeHead(204)
    res.end()
    return
  }
  const [, kind, id] = req.url.split('/')
  if (req.method === 'PUT' && kind === 'put') {
    storage.puts.push({ id, type: req.headers['content-type'] })
    if (storage.cutNext || storage.dropping.has(id)) {
      const mode = storage.cutNext ?? 'drop'
      storage.cutNext = null
      // The browser sends a request again once after a dropped connection: that one goes too.
      if (mode === 'drop') storage.dropping.add(id)
      // "hold": takes the body and never answers, the upload hangs until the page goes away;
      // "drop": closes the connection once the first bytes arrived.
      req.once('data', () => {
        storage.cut.push(id)
        if (mode === 'drop') req.socket.destroy()
      })
      req.resume()
      return
    }
    stored.set(id, await readBody(req))
    cors(res)
    res.writeHead(200)
    res.end()
    return
  }
  if (req.method === 'GET' && kind === 'object' && stored.has(id)) {
    cors(res)
    res.writeHead(200, { 'content-type': 'application/octet-stream' })
    res.end(stored.get(id))
    return
  }
  cors(res)
  res.writeHead(404)
  res.end()
})
await new Promise((r) => storageServer.listen(0, '127.0.0.1', r))
const storageUrl = `http://127.0.0.1:${storageServer.address().port}`

// ---- the backend service, file transcription and the language model --------------------------
const UTTERANCES = [
  { text: '大家好，我们开始周会。', start_time: 0, end_time: 1800, speaker_id: 1 },
  { text: '报价周五前发给客户。', start_time: 2000, end_time: 3500, speaker_id: 2 },
  { text: '好的，我来负责。', start_time: 3600, end_time: 4800, speaker_id: 1 },
]
const TLDR_RECORDED = '周会确定周五前向客户发送报价'
const MINDMAP = '```markdown\n# 周会\n## 报价\n- 周五前发给客户\n- 小李负责\n## 招聘\n- 两个岗位\n```'
const cloudMeetings = [
  { id: 'gone-1', deleted_at: '2026-01-02T00:00:00Z' },
  { id: 'cloud-1', deleted_at: null },
]
const cloudRecord = {
  meeting: {
    id: 'cloud-1',
    title: '客户回访',
    started_at: 1_760_000_000,
    duration_ms: 95_000,
    status: 'ready',
    template: 'client_meeting',
    language: 'zh',
    audio_format: 'webm',
    has_audio: false,
    error_message: null,
    tldr: '客户同意下季度续约',
    mindmap_md: '# 客户回访\n## 续约\n- 下季度\n- 价格不变\n## 问题\n- 导出慢',
  },
  segments: [
    { id: '1', idx: 0, start_ms: 0, speaker_id: '1', speaker_label: null, text: '您好，今天回访一下使用情况。' },
    { id: '2', idx: 1, start_ms: 4000, speaker_id: '2', speaker_label: '客户', text: '整体不错，导出有点慢。' },
    { id: '3', idx: 2, start_ms: 9000, speaker_id: '1', speaker_label: null, text: '明白，下季度续约价格不变。' },
  ],
  participants: [
    { id: '1', speaker_id: '1', label: '', talk_ratio: 0.6, talk_ms: 57_000 },
    { id: '2', speaker_id: '2', label: '客户', talk_ratio: 0.4, talk_ms: 38_000 },
  ],
  action_items: [{ id: '1', text: '排查导出速度', assignee: '工程师', due_date: null, source_ts_ms: 4000, completed: false }],
  decisions: [{ id: '1', text: '下季度续约', source_ts_ms: 9000 }],
  chapters: [{ id: '1', idx: 0, title: '回访', start_ms: 0, summary: '使用情况' }],
  highlights: [],
}
const backendLog = [] // "METHOD path" of every request
const cloudPuts = new Map() // meeting id → record sent by the cloud copy
const llmCalls = [] // which prompt each language-model request carried
const asrTasks = new Map() // task id → { meeting_id, bytes }
const deleted = []

const backend = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x')
  const path = url.pathname
  backendLog.push(`${req.method} ${path}`)
  if (req.method === 'OPTIONS') {
    cors(res)
    res.writeHead(204)
    res.end()
    return
  }
  const body = await readBody(req)
  const input = body.length ? JSON.parse(body.toString('utf8')) : null
  const authorized = req.headers.authorization === 'Bearer access-1'

  if (path === '/api/v1/config/services') {
    return json(res, 200, {
      llm: { provider: 'relay', base_url: backendUrl, api_key: 'unused', model: 'meeting-model' },
      file_asr: { provider: 'cloud', base_url: backendUrl, api_key: '', model: '' },
      pemu_token: { token: 'pemu-1', iat: 1, exp: 4_000_000_000 },
    })
  }
  if (path.startsWith('/api/v1/meetings')) {
    if (!authorized) return json(res, 401, { error: 'no token' })
    const rest = path.slice('/api/v1/meetings'.length)
    if (req.method === 'POST' && rest === '/upload-url') return json(res, 200, { url: `${storageUrl}/put/${input.meeting_id}` })
    if (req.method === 'POST' && rest === '/asr-url') return json(res, 200, { url: `${storageUrl}/object/${input.meeting_id}` })
    if (req.method === 'GET' && rest === '') return json(res, 200, { meetings: cloudMeetings })
    const id = decodeURIComponent(rest.slice(1))
    if (req.method === 'GET' && id === 'cloud-1') return json(res, 200, cloudRecord)
    if (req.method === 'PUT') {
      cloudPuts.set(id, input)
      return json(res, 200, {})
    }
    if (req.method === 'DELETE') {
      deleted.push(id)
      const listed = cloudMeetings.find((m) => m.id === id)
      if (!listed) return json(res, 404, {}) // never stored there: counts as done
      listed.deleted_at = new Date().toISOString()
      return json(res, 200, {})
    }
    return json(res, 404, {})
  }
  if (path === '/v1/asr/file' && req.method === 'POST') {
    // Fetches the audio from the address it was given, as the real service does.
    const audio = await fetch(input.audio_url)
    const bytes = audio.ok ? (await audio.arrayBuffer()).byteLength : 0
    const taskId = `task-${asrTasks.size + 1}`
    asrTasks.set(taskId, { meeting_id: input.meeting_id, bytes })
    return json(res, 200, { task_id: taskId })
  }
  if (path.startsWith('/v1/asr/file/')) {
    const task = asrTasks.get(decodeURIComponent(path.slice('/v1/asr/file/'.length)))
    if (!task || task.bytes === 0) return json(res, 200, { status: 'failed', code: '404', message: 'no audio' })
    return json(res, 200, { status: 'success', text: UTTERANCES.map((u) => u.text).join(''), duration_ms: 4800, utterances: UTTERANCES })
  }
  if (path === '/v1/llm/chat/completions') {
    const system = input.messages[0].content
    let content
    if (system.includes('说话人标注')) {
      llmCalls.push('speakers')
      content = '{"speakers":[{"speaker_id":"1","label":"主持人"},{"speaker_id":"2","label":"小李"}]}'
    } else if (system.includes('结构化纪要')) {
      llmCalls.push('notes')
      content = JSON.stringify({
        tldr: TLDR_RECORDED,
        action_items: [{ text: '发送报价', assignee: '小李', due_date: '', source_ts_ms: 2000 }],
        decisions: [{ text: '周五前发报价', source_ts_ms: 2000 }],
        chapters: [{ title: '报价', start_ms: 0, end_ms: 4800, summary: '报价安排' }],
      })
    } else if (system.includes('思维导图')) {
      llmCalls.push('mindmap')
      content = MINDMAP
    } else {
      llmCalls.push('ask')
      content = '导出慢的问题由工程师排查。'
    }
    return json(res, 200, { choices: [{ message: { role: 'assistant', content } }] })
  }
  json(res, 404, { error: 'not here' })
})
await new Promise((r) => backend.listen(0, '127.0.0.1', r))
const backendUrl = `http://127.0.0.1:${backend.address().port}`

const quorixApp = new AppProcess(quorix, dataDir, waitFor)
const startApp = () => quorixApp.start({ ...process.env, HOME: home, QUORIX_API_BASE_URL: backendUrl })
const stopApp = () => quorixApp.stop()

let browser
let peer
const browserDialogs = [] // any dialog of the browser engine a page opened
try {
  const bridge = await startApp()
  peer = new BridgeClient({
    url: `ws://127.0.0.1:${bridge.port}/ipc?label=card-window&token=${bridge.token}`,
    label: 'card-window',
    WebSocketImpl: WebSocket,
  })
  peer.connect()

  // Signed in, guide finished, service configuration in place.
  await signIn(peer)
  const services = await peer.invoke('fetch_remote_service_config')
  assert.equal(services.file_asr.base_url, backendUrl)

  browser = await launchChromium(['--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'])
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write', 'microphone'], { origin: `http://127.0.0.1:${bridge.port}` })
  await context.addInitScript((host) => localStorage.setItem('quorix_backend_host', host), backendUrl)
  const page = await context.newPage()
  // The hub's own warnings explain a failure here.
  page.on('console', (m) => {
    if (m.type() === 'warning' || m.type() === 'error') console.error(`[hub page] ${m.text()}`)
  })
  const pageUrl = (label, route) => `http://127.0.0.1:${bridge.port}/?label=${label}&token=${bridge.token}#${route}`
  const hubUrl = (route) => pageUrl('hub', route)
  const hashOf = () => new URL(page.url()).hash
  const shot = (p, name) => p.screenshot({ path: join(shots, `${name}.png`) })
  const texts = (p, selector) => p.$$eval(selector, (els) => els.map((e) => e.textContent.trim()))
  const meeting = (id) => peer.invoke('meeting_get', { meetingId: id })

  // ---- a meeting kept in the cloud is pulled into the list; a deleted one is not -------------
  await page.goto(hubUrl('/meetings'))
  await page.waitForSelector('[data-testid=meeting-row][data-id="cloud-1"]')
  assert.equal(await page.$('[data-testid=meeting-row][data-id="gone-1"]'), null)
  assert.equal((await page.textContent('[data-testid=meeting-row][data-id="cloud-1"] [data-testid=meeting-title]')).trim(), '客户回访')
  await shot(page, 'meetings')

  // ---- the meeting page: transcript with speakers, summary, mind map ---------------------------
  await page.click('[data-testid=meeting-row][data-id="cloud-1"] [data-testid=meeting-title]')
  await page.waitForSelector('[data-testid=meeting-detail]')
  await waitFor(async () => (await texts(page, '[data-testid=segment-text]')).length === 3, 'three segments')
  assert.deepEqual(await texts(page, '[data-testid=segment-speaker]'), ['发言人 1', '客户', '发言人 1'])
  assert.equal((await page.textContent('[data-testid=meeting-tldr]')).trim(), '客户同意下季度续约')
  await page.waitForSelector('svg[data-testid=mindmap] [data-testid=mindmap-node]')
  assert.equal(await page.getAttribute('[data-testid=mindmap]', 'data-nodes'), '6')
  assert.deepEqual(await texts(page, '[data-testid=decision]'), ['下季度续约'])
  await shot(page, 'meeting-detail')

  // Renaming a speaker reaches every segment of that speaker.
  // The questions are the page's own dialogs: the engine's would be titled with the address.
  page.on('dialog', (d) => {
    browserDialogs.push(d.message())
    void d.dismiss()
  })
  await page.click('[data-testid=speaker][data-speaker="1"]')
  await page.waitForSelector('[data-testid=confirm-dialog]')
  assert.equal((await page.textContent('[data-testid=confirm-text]')).trim(), '修改 发言人 1 的名字：')
  assert.equal(await page.inputValue('[data-testid=confirm-field]'), '发言人 1')
  await shot(page, 'meeting-rename-dialog')
  await page.fill('[data-testid=confirm-field]', '王经理')
  await page.click('[data-testid=confirm-ok]')
  await waitFor(async () => (await texts(page, '[data-testid=segment-speaker]'))[0] === '王经理', 'the renamed speaker')
  assert.deepEqual((await meeting('cloud-1')).segments.map((s) => s.speaker_label), ['王经理', '客户', '王经理'])

  // An action item ticked in the view is stored.
  await page.check('[data-testid=action-item] input')
  await waitFor(async () => (await meeting('cloud-1')).action_items[0].completed === true, 'the ticked action item')

  // A question to the language model shows both turns.
  await page.fill('[data-testid=ask-input]', '导出慢谁来处理？')
  await page.click('[data-testid=ask-send]')
  await waitFor(async () => (await texts(page, '[data-testid=chat-turn][data-role=assistant]')).includes('导出慢的问题由工程师排查。'), 'the answer')
  assert.deepEqual(await texts(page, '[data-testid=chat-turn][data-role=user]'), ['导出慢谁来处理？'])

  // Markdown export: the back-end's document lands on the clipboard.
  await page.click('[data-testid=meeting-export]')
  await page.waitForSelector('[data-testid=meeting-notice]:has-text("Markdown 已复制到剪贴板")')
  const markdown = await peer.invoke('meeting_export_markdown', { meetingId: 'cloud-1' })
  assert.match(markdown, /^# 客户回访\n/)
  assert.match(markdown, /\*\*\[4s\] 客户\*\*：整体不错，导出有点慢。/)
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), markdown)

  // ---- a recording: 5 s, paused and resumed from the mini window, stopped, notes ------------------
  await page.goto(hubUrl('/meetings'))
  await page.click('[data-testid=meeting-new]')
  await waitFor(() => hashOf().startsWith('#/meetings/live/'), 'the preparation view')
  const recordedId = hashOf().slice('#/meetings/live/'.length)
  const createdFormat = (await meeting(recordedId)).meeting.audio_format
  await page.waitForSelector('[data-testid=live-start]')
  await shot(page, 'meeting-live')
  await page.fill('[data-testid=live-title]', '周会录音')
  await page.click('[data-testid=live-start]')
  await waitFor(() => hashOf() === '#/meetings', 'the list after the start')
  await page.waitForSelector(`[data-testid=recorder][data-meeting="${recordedId}"]`)
  assert.equal((await meeting(recordedId)).meeting.title, '周会录音')

  const mini = await context.newPage()
  await mini.setViewportSize({ width: 320, height: 60 })
  await mini.goto(pageUrl('meeting-mini', '/meetings/mini'))
  await mini.waitForSelector('[data-testid=meeting-mini][data-running=true]')
  const hubPaused = () => page.getAttribute('[data-testid=recorder]', 'data-paused')
  const hubElapsed = async () => Number(await page.getAttribute('[data-testid=recorder]', 'data-elapsed'))
  await mini.click('[data-testid=mini-pause]')
  await waitFor(async () => (await hubPaused()) === 'true', 'the pause from the mini window to reach the recorder')
  await mini.waitForSelector('[data-testid=meeting-mini][data-paused=true]')
  const pausedAt = await hubElapsed()
  await mini.screenshot({ path: join(shots, 'meeting-mini.png') })
  await mini.click('[data-testid=mini-resume]')
  await waitFor(async () => (await hubPaused()) === 'false', 'the resume from the mini window')
  await waitFor(async () => (await hubElapsed()) > pausedAt, 'the timer to go on after the resume')

  // Highlights from the panel go to the store and back to the panel's list.
  const panel = await context.newPage()
  await panel.setViewportSize({ width: 360, height: 480 })
  await panel.goto(pageUrl('meeting-highlight', '/meetings/highlight'))
  await panel.waitForSelector('[data-testid=meeting-highlight]')
  await waitFor(async () => {
    await panel.click('[data-testid=highlight-flag]')
    return (await panel.$$('[data-testid=highlight-item][data-kind=flag]')).length > 0
  }, 'a flag from the panel', 20000)
  await panel.fill('[data-testid=highlight-note]', '  报价要点  ')
  await panel.click('[data-testid=highlight-add]')
  await panel.waitForSelector('[data-testid=highlight-item][data-kind=text]:has-text("报价要点")')
  await panel.screenshot({ path: join(shots, 'meeting-highlight.png') })
  const stored1 = (await meeting(recordedId)).highlights
  assert.ok(stored1.some((h) => h.kind === 'flag' && h.text === '标记'))
  assert.ok(stored1.some((h) => h.kind === 'text' && h.text === '报价要点'))
  await shot(page, 'meeting-recording')

  await waitFor(async () => (await hubElapsed()) >= 5000, 'five seconds of recording', 30000)
  await mini.click('[data-testid=mini-stop]')
  await page.waitForSelector('[data-testid=notes-question]')
  const locked = Number(await page.getAttribute('[data-testid=notes-question]', 'data-duration'))
  assert.ok(locked >= 5000, `duration locked at the stop: ${locked}`)
  await shot(page, 'meeting-stop-question')
  await page.check('[data-testid=notes-auto]')
  await page.click('[data-testid=notes-process]')
  await waitFor(() => hashOf() === `#/meetings/${recordedId}`, 'the meeting page after the stop')
  // The transcription waits its first poll before asking; the page reads the meeting every 4 s.
  await page.waitForSelector('[data-testid=meeting-detail][data-status=ready]', { timeout: 120000 })
  await waitFor(async () => (await texts(page, '[data-testid=segment-text]')).length === 3, 'the transcript of the recording')
  assert.deepEqual(await texts(page, '[data-testid=segment-text]'), UTTERANCES.map((u) => u.text))
  assert.deepEqual(await texts(page, '[data-testid=segment-speaker]'), ['主持人', '小李', '主持人'])
  assert.equal((await page.textContent('[data-testid=meeting-tldr]')).trim(), TLDR_RECORDED)
  await page.waitForSelector('svg[data-testid=mindmap] [data-testid=mindmap-node]')
  assert.equal(await page.getAttribute('[data-testid=mindmap]', 'data-nodes'), '6')
  await shot(page, 'meeting-recorded')

  const recorded = await meeting(recordedId)
  assert.equal(recorded.meeting.duration_ms, 4800) // the transcription's own duration
  assert.ok(recorded.meeting.audio_local_path, 'the recording is kept on disk')
  const ext = recorded.meeting.audio_format
  // The meeting names, from its creation on, the container the recorder wrote.
  assert.equal(containerOf(recorded.meeting.audio_local_path), ext)
  assert.ok(recorded.meeting.audio_local_path.endsWith(`.${ext}`), recorded.meeting.audio_local_path)
  assert.equal(createdFormat, ext)
  assert.ok(stored.get(recordedId)?.length > 0, 'the recording reached storage')
  assert.equal(stored.get(recordedId).length, statSync(recorded.meeting.audio_local_path).size)
  assert.equal(storage.puts.find((p) => p.id === recordedId).type, ext === 'ogg' ? 'audio/ogg' : ext === 'webm' ? 'audio/webm' : 'audio/mp4')
  assert.deepEqual(await peer.invoke('meeting_list_orphaned_uploads'), [])
  // The cloud copy holds the finished meeting.
  await waitFor(() => cloudPuts.get(recordedId), 'the cloud copy of the meeting')
  const copy = cloudPuts.get(recordedId)
  assert.equal(copy.meeting.tldr, TLDR_RECORDED)
  assert.equal(copy.meeting.has_audio, true)
  assert.equal(copy.segments.length, 3)
  assert.equal(copy.segments[0].id, String(recorded.segments[0].id))
  assert.ok(copy.highlights.some((h) => h.kind === 'text' && h.text === '报价要点'))
  assert.ok(copy.meeting.mindmap_md.includes('# 周会'))
  // The order of one upload: storage address, transcription address, transcription, summary, cloud copy.
  const steps = ['POST /api/v1/meetings/upload-url', 'POST /api/v1/meetings/asr-url', 'POST /v1/asr/file',
    'POST /v1/llm/chat/completions', `PUT /api/v1/meetings/${recordedId}`]
  let after = backendLog.lastIndexOf('POST /api/v1/meetings/upload-url') - 1
  for (const step of steps) {
    const at = backendLog.indexOf(step, after + 1)
    assert.ok(at > after, `${step} after the step before it: ${backendLog.join(', ')}`)
    after = at
  }

  // ---- an upload cut mid-way resumes after a reload, with the recording kept until it is held ----
  // "hold": storage takes the body and never answers, the reload cuts the upload.
  // "drop": storage closes the connection, the upload fails; the meeting waits for the next start.
  for (const cutMode of ['hold', 'drop']) {
    const notesBefore = llmCalls.filter((c) => c === 'notes').length
    storage.cutNext = cutMode
    await page.goto(hubUrl('/meetings'))
    await page.click('[data-testid=meeting-new]')
    await waitFor(() => hashOf().startsWith('#/meetings/live/'), `a preparation view (${cutMode})`)
    const cutId = hashOf().slice('#/meetings/live/'.length)
    await page.click('[data-testid=live-start]')
    await page.waitForSelector(`[data-testid=recorder][data-meeting="${cutId}"]`)
    await waitFor(async () => (await hubElapsed()) >= 1500, 'a short recording')
    await page.click('[data-testid=recorder-stop]')
    await page.waitForSelector('[data-testid=notes-question]')
    await page.check('[data-testid=notes-transcript]')
    await page.click('[data-testid=notes-process]')
    await waitFor(() => storage.cut.includes(cutId), `the storage upload to be cut (${cutMode})`)
    let statusBeforeReload = 'uploading'
    if (cutMode === 'drop') {
      statusBeforeReload = 'failed'
      await page.waitForSelector('[data-testid=meeting-detail][data-status=failed]')
      assert.equal((await page.textContent('[data-testid=meeting-failure]')).trim(), '[storage-put] 存储 PUT 网络错误（可能 CORS 或连接失败）')
      await shot(page, 'meeting-upload-failed')
      storage.dropping.clear()
    }
    assert.equal((await meeting(cutId)).meeting.status, statusBeforeReload)
    await page.reload()
    // The reloaded page shows the meeting again before it is sent anywhere else.
    await page.waitForSelector(`[data-testid=meeting-detail][data-status=${statusBeforeReload}]`)
    assert.deepEqual((await peer.invoke('meeting_list_orphaned_uploads')).map((p) => [p.meeting_id, p.summary_mode]), [[cutId, 'transcript_only']])
    await page.goto(hubUrl('/meetings'))
    await waitFor(() => stored.has(cutId), `the resumed upload to reach storage (${cutMode})`)
    await waitFor(async () => (await meeting(cutId)).meeting.status === 'asr_done', 'the resumed meeting to be transcribed', 90000)
    const cut = await meeting(cutId)
    assert.equal(stored.get(cutId).length, statSync(cut.meeting.audio_local_path).size)
    assert.equal(cut.segments.length, 3)
    // The pipeline clears the pending upload once transcription has answered, a step after the
    // status changed.
    await waitFor(
      async () => (await peer.invoke('meeting_list_orphaned_uploads')).length === 0,
      'the transcribed meeting to leave the pending uploads',
    )
    await waitFor(() => cloudPuts.has(cutId), 'the cloud copy of the resumed meeting')
    assert.equal(llmCalls.filter((c) => c === 'notes').length, notesBefore, 'a transcript-only meeting is never summarised')
    await page.waitForSelector(`[data-testid=meeting-row][data-id="${cutId}"][data-status=asr_done]`)
  }

  // ---- a web view that records no webm: the meeting is made, saved and sent in the container ----
  // ---- the recorder really writes ---------------------------------------------------------------
  // Chromium records webm, the one format meetings were once always created with; offered no
  // webm, its recorder writes mp4, as web views of other engines do.
  await context.addInitScript(() => {
    const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder)
    MediaRecorder.isTypeSupported = (mime) => !mime.startsWith('audio/webm') && supported(mime)
  })
  await page.goto(hubUrl('/meetings'))
  await page.reload()
  await page.click('[data-testid=meeting-new]')
  await waitFor(() => hashOf().startsWith('#/meetings/live/'), 'a preparation view (mp4)')
  const mp4Id = hashOf().slice('#/meetings/live/'.length)
  assert.equal((await meeting(mp4Id)).meeting.audio_format, 'm4a')
  await page.click('[data-testid=live-start]')
  await page.waitForSelector(`[data-testid=recorder][data-meeting="${mp4Id}"]`)
  await waitFor(async () => (await hubElapsed()) >= 1500, 'a short recording (mp4)')
  await page.click('[data-testid=recorder-stop]')
  await page.waitForSelector('[data-testid=notes-question]')
  await page.check('[data-testid=notes-transcript]')
  await page.click('[data-testid=notes-process]')
  await waitFor(async () => (await meeting(mp4Id)).meeting.status === 'asr_done', 'the mp4 meeting to be transcribed', 90000)
  const mp4 = await meeting(mp4Id)
  assert.equal(mp4.meeting.audio_format, 'm4a')
  assert.ok(mp4.meeting.audio_local_path.endsWith('.m4a'), mp4.meeting.audio_local_path)
  assert.equal(containerOf(mp4.meeting.audio_local_path), 'm4a')
  assert.equal(storage.puts.find((p) => p.id === mp4Id).type, 'audio/mp4')
  await waitFor(async () => (await peer.invoke('meeting_list_orphaned_uploads')).length === 0, 'the mp4 meeting to leave the pending uploads')

  // ---- the cloud pull looks each meeting up by its id, however many meetings are here ----------
  // A thousand newer meetings put the pulled meeting, and an old one the cloud has deleted since,
  // past where any one list of the local meetings stops.
  for (let made = 0; made < 1000; made += 50) {
    await Promise.all(Array.from({ length: 50 }, () => peer.invoke('meeting_create', { input: { template: 'general' } })))
  }
  const blank = { title: '', status: 'ready', template: 'general', language: 'auto', audio_format: 'webm', duration_ms: 0,
    audio_remote_url: null, error_message: null, tldr: null, mindmap_md: null, segments: [], participants: [],
    action_items: [], decisions: [], chapters: [], highlights: [] }
  await peer.invoke('meeting_upsert_from_cloud', { meeting: { ...blank, id: 'old-gone', title: '旧会议', started_at: 1_700_000_000 } })
  // The last listed meeting is new to this machine: asking the cloud for it ends the pull.
  cloudMeetings.push({ id: 'old-gone', deleted_at: '2026-01-03T00:00:00Z' }, { id: 'cloud-late', deleted_at: null })
  const pullFrom = backendLog.length
  await page.goto(hubUrl('/settings'))
  await page.goto(hubUrl('/meetings'))
  await waitFor(() => backendLog.slice(pullFrom).includes('GET /api/v1/meetings/cloud-late'), 'the pull to reach its last meeting')
  assert.ok(!backendLog.slice(pullFrom).includes('GET /api/v1/meetings/cloud-1'), 'a meeting that is here is not pulled again')
  // The edits made here stay; the meeting deleted in the cloud is gone here too.
  assert.deepEqual((await meeting('cloud-1')).segments.map((s) => s.speaker_label), ['王经理', '客户', '王经理'])
  assert.equal(await meeting('old-gone'), null)

  // ---- the caption and detection windows --------------------------------------------------------
  const caption = await context.newPage()
  await caption.setViewportSize({ width: 640, height: 80 })
  await caption.goto(pageUrl('meeting-live-caption', '/meetings/live-caption'))
  await caption.waitForSelector('[data-testid=meeting-live-caption]')
  await waitFor(async () => {
    await peer.invoke('meeting_live_caption_push', { text: '下一季度续约价格不变' })
    return (await caption.textContent('[data-testid=caption-text]')).trim() === '下一季度续约价格不变'
  }, 'the caption text', 20000)
  await caption.screenshot({ path: join(shots, 'meeting-live-caption.png') })

  const tip = await context.newPage()
  await tip.setViewportSize({ width: 360, height: 120 })
  await tip.goto(pageUrl('meeting-detect-tip', '/meetings/detect-tip'))
  await tip.waitForSelector('[data-testid=meeting-detect-tip]')
  await waitFor(async () => {
    await peer.invoke('meeting_detect_tip_show', { appId: 'us.zoom.xos', displayName: 'Zoom' })
    return (await tip.textContent('[data-testid=tip-text]')).trim() === 'Zoom 已开始，现在开始录音吗？'
  }, 'the detection tip', 20000)
  await tip.screenshot({ path: join(shots, 'meeting-detect-tip.png') })
  await tip.click('[data-testid=tip-accept]')
  await waitFor(() => hashOf().startsWith('#/meetings/live/'), 'the accepted tip to open a preparation in the hub')
  const preparedId = hashOf().slice('#/meetings/live/'.length)
  assert.ok(await meeting(preparedId))
  // Leaving the preparation without starting deletes the prepared meeting.
  await page.goto(hubUrl('/settings'))
  await waitFor(async () => (await meeting(preparedId)) === null, 'the prepared meeting to be deleted')
  await page.click('[data-testid=settings-tab-meeting]')
  await page.waitForSelector('[data-testid=meeting-settings]')
  await shot(page, 'settings-meeting')
  // A detected application switched on in the settings is saved at once.
  await page.check('[data-testid=detect-app][data-app="com.google.Chrome"] input')
  await waitFor(async () => (await peer.invoke('meeting_get_settings')).detect_apps.includes('com.google.Chrome'), 'the saved detection list')
  assert.ok((await peer.invoke('meeting_get_settings')).detect_apps.includes('us.zoom.xos'))

  // ---- deletion: the cloud copy first (404 counts as done), then the local one --------------------
  await page.goto(hubUrl('/meetings/cloud-1'))
  await page.waitForSelector('[data-testid=meeting-detail]')
  // Cancelled first: nothing goes; then confirmed.
  await page.click('[data-testid=meeting-delete]')
  await page.waitForSelector('[data-testid=confirm-dialog]')
  await page.click('[data-testid=confirm-cancel]')
  await waitFor(async () => !(await page.$('[data-testid=confirm-dialog]')), 'the dialog to close')
  assert.ok(!deleted.includes('cloud-1'))
  assert.ok(await meeting('cloud-1'))
  await page.click('[data-testid=meeting-delete]')
  await page.click('[data-testid=confirm-ok]')
  await waitFor(() => hashOf() === '#/meetings', 'the list after the deletion')
  assert.deepEqual(browserDialogs, [], 'no page opened a browser dialog')
  assert.ok(deleted.includes('cloud-1'))
  assert.equal(await meeting('cloud-1'), null)

  console.log(`meetings e2e: all scenarios passed; screenshots in ${shots}`)
} finally {
  peer?.close()
  if (browser) await browser.close()
  if (quorixApp.running) await stopApp().catch((e) => console.error(String(e)))
  backend.close()
  storageServer.close()
  rmSync(home, { recursive: true, force: true })
}

// The meeting recorder of the hub page: microphone capture with the browser's own recorder,
// the recording's state broadcast to the recorder windows, their commands, the stop question,
// then the hand-over to the upload pipeline. Also the hub's meeting-application detection and
// the meeting-ready notification. Lives as long as the hub page.
import { reactive } from 'vue'
import type { Router } from 'vue-router'
import { emit, invoke, listen } from '@/bridge/index.js'
import {
  AUDIO_BITS_PER_SECOND,
  CAPTURE_SAMPLE_RATE,
  CHUNK_MS,
  CommandMemory,
  CommandPoll,
  DetectionMemory,
  RecorderMachine,
  TICK_MS,
  detectDisplayName,
  formatElapsed,
  pickRecordingFormat,
  readyBody,
  type NotesMode,
} from '@/logic/meetingRecorder'
import { runUploadPipeline, uploads } from './pipeline'
import { lang } from '@/i18n'
import { mt } from './texts'
import type { MeetingSettings } from './types'

export interface RecorderHighlight {
  time: string
  ms: number
  kind: string
  text: string
  image_path: string | null
}

export interface StopQuestion {
  durationMs: number
  template: string
}

export const recorder = reactive({
  meetingId: null as string | null,
  title: '',
  ext: 'ogg',
  running: false,
  paused: false,
  elapsedMs: 0,
  highlights: [] as RecorderHighlight[],
  error: '',
  finalizing: false,
  finalizeStage: '',
  question: null as StopQuestion | null,
  uploads,
})

const machine = new RecorderMachine()
const commands = new CommandMemory()
const detection = new DetectionMemory()
let media: MediaRecorder | null = null
let stream: MediaStream | null = null
let chunks: Blob[] = []
let mime: string | null = null
let tick: ReturnType<typeof setInterval> | null = null
const commandPoll = new CommandPoll(() => {
  invoke('meeting_recorder_take_pending_cmds')
    .then((cmds) => {
      for (const c of (cmds as RecorderCommand[]) ?? []) void handleCommand(c)
    })
    .catch(() => undefined)
})
let router: Router | null = null
// The hub window has started its recorder duties (startHubRecorder).
let started = false
// Whether the last state seen was busy: at the end of a recording the application in front is
// checked again.
let wasBusy = false

const log = (message: string) => console.warn(`[meeting/recorder] ${message}`)

/** A recording runs, waits for the notes question or is being finalized. */
export function recorderBusy(): boolean {
  return machine.busy
}

function sync(): void {
  const now = Date.now()
  if (started) {
    commandPoll.follow(machine.busy)
    if (wasBusy && !machine.busy) void detectOnce().catch((e: unknown) => log(`detection: ${String(e)}`))
    wasBusy = machine.busy
  }
  recorder.meetingId = machine.meetingId
  recorder.title = machine.title
  recorder.running = machine.phase === 'running' || machine.phase === 'asking'
  recorder.paused = machine.paused
  recorder.elapsedMs = machine.phase === 'idle' ? 0 : machine.elapsed(now)
}

function broadcast(): void {
  sync()
  void emit('meeting-recorder:state', {
    running: recorder.running,
    paused: recorder.paused,
    elapsed_ms: recorder.elapsedMs,
    elapsed_str: formatElapsed(recorder.elapsedMs),
    title: recorder.title,
    meeting_id: recorder.meetingId,
    finalizing: recorder.finalizing,
    finalize_stage: recorder.finalizeStage,
  }).catch(() => undefined)
}

function broadcastHighlights(): void {
  void emit('meeting-recorder:highlights', { highlights: recorder.highlights }).catch(() => undefined)
}

function startTicking(): void {
  stopTicking()
  tick = setInterval(() => {
    if (machine.phase === 'running' && !machine.paused) broadcast()
  }, TICK_MS)
}

function stopTicking(): void {
  if (tick) clearInterval(tick)
  tick = null
}

/** The format this browser records meetings in; a meeting is created with its extension. */
export function recordingFormat(): { mime: string | null; ext: string } {
  return pickRecordingFormat((m) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(m))
}

/** Starts recording the prepared meeting; refused while another recording is under way. */
export async function startRecording(meetingId: string, title: string): Promise<void> {
  if (machine.busy) throw new Error(mt('busyRecording'))
  recorder.error = ''
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      // A rate asked for: WebKitGTK otherwise reports the track's rate as 0, and its recorder,
      // restricted to that rate, writes nothing at all.
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, sampleRate: { ideal: CAPTURE_SAMPLE_RATE } },
    })
  } catch (e) {
    recorder.error = mt('micDenied', { e: e instanceof Error ? e.message : String(e) })
    throw new Error(recorder.error, { cause: e })
  }
  const format = recordingFormat()
  mime = format.mime
  recorder.ext = format.ext
  chunks = []
  try {
    media = new MediaRecorder(stream, { audioBitsPerSecond: AUDIO_BITS_PER_SECOND, ...(mime ? { mimeType: mime } : {}) })
    media.ondataavailable = (e) => {
      if (e.data.size > 0) chunks.push(e.data)
    }
    media.start(CHUNK_MS)
  } catch (e) {
    // The microphone opened for a recording that cannot run is let go at once.
    releaseCapture()
    recorder.error = mt('recorderFailed', { e: e instanceof Error ? e.message : String(e) })
    throw new Error(recorder.error, { cause: e })
  }
  machine.start(meetingId, title || mt('defaultTitle'), Date.now())
  recorder.highlights = []
  broadcast()
  broadcastHighlights()
  startTicking()
  await invoke('meeting_mini_show').catch((e: unknown) => log(`mini show: ${String(e)}`))
}

export function pauseRecording(): void {
  if (!machine.pause(Date.now())) return
  if (media?.state === 'recording') media.pause()
  broadcast()
}

export function resumeRecording(): void {
  if (!machine.resume(Date.now())) return
  if (media?.state === 'paused') media.resume()
  broadcast()
}

function pushHighlight(h: RecorderHighlight): void {
  recorder.highlights = [h, ...recorder.highlights]
  broadcastHighlights()
}

async function addHighlight(kind: 'flag' | 'text', text: string): Promise<void> {
  const id = machine.meetingId
  if (!id || machine.phase !== 'running') return
  const ms = machine.elapsed(Date.now())
  await invoke('meeting_add_highlight', { input: { meeting_id: id, start_ms: ms, end_ms: ms, text, kind } })
  pushHighlight({ time: formatElapsed(ms), ms, kind, text, image_path: null })
}

export const addFlag = () => addHighlight('flag', mt('flag'))

export async function addTextNote(note: string): Promise<void> {
  const text = note.trim()
  if (text) await addHighlight('text', text)
}

export async function takeScreenshot(): Promise<void> {
  const id = machine.meetingId
  if (!id || machine.phase !== 'running') return
  await invoke('meeting_mini_hide').catch(() => undefined)
  await invoke('meeting_highlight_hide').catch(() => undefined)
  await new Promise((r) => setTimeout(r, 120))
  const ms = machine.elapsed(Date.now())
  try {
    const shot = (await invoke('meeting_capture_screenshot', {
      input: { meeting_id: id, elapsed_ms: ms, note: mt('screenshotNote') },
    })) as { image_path: string }
    pushHighlight({ time: formatElapsed(ms), ms, kind: 'screenshot', text: mt('screenshotNote'), image_path: shot.image_path })
  } catch (e) {
    log(`screenshot: ${String(e)}`)
  } finally {
    await invoke('meeting_mini_show').catch(() => undefined)
  }
}

/** Stop request: locks the duration, pauses and asks how to make the notes. */
export async function requestStop(): Promise<void> {
  if (recorder.finalizing || recorder.question) return
  const now = Date.now()
  if (!machine.requestStop(now)) return
  if (media?.state === 'recording') media.pause()
  let template = 'general'
  try {
    const detail = (await invoke('meeting_get', { meetingId: machine.meetingId })) as { meeting: { template: string } } | null
    if (detail) template = detail.meeting.template
  } catch (e) {
    log(`read template: ${String(e)}`)
  }
  recorder.question = { durationMs: machine.lockedDurationMs ?? 0, template }
  broadcast()
}

function stopCapture(): Promise<Blob> {
  return new Promise((resolve, reject) => {
    const rec = media
    if (!rec || rec.state === 'inactive') {
      reject(new Error('recorder not running'))
      return
    }
    rec.onstop = () => resolve(new Blob(chunks, { type: mime ?? rec.mimeType ?? 'audio/ogg' }))
    rec.onerror = (e) => reject(new Error(String((e as Event & { error?: unknown }).error ?? 'recorder error')))
    rec.stop()
  })
}

function releaseCapture(): void {
  stream?.getTracks().forEach((tr) => tr.stop())
  stream = null
  media = null
  chunks = []
}

async function hideWindows(): Promise<void> {
  await invoke('meeting_mini_hide').catch(() => undefined)
  await invoke('meeting_highlight_hide').catch(() => undefined)
}

/** The answer to the stop question: stop the capture, then upload in the background. */
export async function finalize(mode: NotesMode): Promise<void> {
  if (!recorder.question || machine.meetingId === null) return
  const id = machine.meetingId
  const ext = recorder.ext
  const durationMs = machine.beginFinalize(Date.now())
  recorder.question = null
  recorder.finalizing = true
  recorder.finalizeStage = mt('stopping')
  stopTicking()
  broadcast()
  let audio: Blob
  try {
    audio = await stopCapture()
  } catch (e) {
    releaseCapture()
    await invoke('meeting_mark_failed', { meetingId: id, message: `停止录音失败: ${e instanceof Error ? e.message : String(e)}` }).catch(
      () => undefined,
    )
    resetRecorder()
    await router?.push(`/meetings/${id}`)
    return
  }
  releaseCapture()
  resetRecorder()
  await hideWindows()
  await router?.push(`/meetings/${id}`)
  void runUploadPipeline({ meetingId: id, ext, durationMs, audio, mode })
}

/** Ends the recording without keeping it: the meeting is deleted. */
export async function cancelRecording(): Promise<void> {
  const id = machine.meetingId
  if (!id) return
  try {
    await stopCapture()
  } catch {
    // nothing was recording
  }
  releaseCapture()
  resetRecorder()
  await hideWindows()
  await invoke('meeting_delete', { meetingId: id }).catch((e: unknown) => log(`delete: ${String(e)}`))
}

function resetRecorder(): void {
  stopTicking()
  machine.reset()
  recorder.finalizing = false
  recorder.finalizeStage = ''
  recorder.question = null
  recorder.highlights = []
  broadcast()
  broadcastHighlights()
}

interface RecorderCommand {
  id: number
  kind: string
  payload?: string | null
}

/** One command from a recorder window, handled once whichever way it arrived. */
export async function handleCommand(cmd: RecorderCommand): Promise<void> {
  if (typeof cmd?.id !== 'number' || !commands.accept(cmd.id)) return
  switch (cmd.kind) {
    case 'stop':
      await requestStop()
      await invoke('meeting_hub_focus').catch(() => undefined)
      break
    case 'pause':
      pauseRecording()
      break
    case 'resume':
      resumeRecording()
      break
    case 'flag':
      await addFlag().catch((e: unknown) => log(`flag: ${String(e)}`))
      break
    case 'text':
      await addTextNote(cmd.payload ?? '').catch((e: unknown) => log(`text note: ${String(e)}`))
      break
    case 'screenshot':
      await takeScreenshot()
      break
    default:
      log(`unknown command ${cmd.kind}`)
  }
}

/** Creates a meeting for a detected application and opens its preparation. */
async function openNewMeeting(): Promise<void> {
  const id = (await invoke('meeting_create', { input: { template: 'general', audio_format: recordingFormat().ext } })) as string
  await router?.push(`/meetings/live/${id}`)
}

interface FrontmostApp {
  bundle_id: string
  app_name: string
}

/** One meeting-application check for the application in front (none when nothing is known). */
async function checkFrontmost(front: FrontmostApp | null): Promise<void> {
  let settings: MeetingSettings
  try {
    settings = (await invoke('meeting_get_settings')) as MeetingSettings
  } catch {
    return
  }
  if (settings.recording_mode === 'manual' || settings.notify_detect === false || machine.busy) return
  if (!front?.bundle_id) return
  if (!settings.detect_apps.includes(front.bundle_id)) {
    detection.forget()
    return
  }
  if (!detection.report(front.bundle_id, Date.now())) return
  if (settings.recording_mode === 'auto') await openNewMeeting()
  else
    await invoke('meeting_detect_tip_show', {
      appId: front.bundle_id,
      displayName: detectDisplayName(front.bundle_id, front.app_name),
    })
}

/** Asks for the application in front now and checks it. */
async function detectOnce(): Promise<void> {
  const front = (await invoke('meeting_detect_check_frontmost').catch(() => null)) as FrontmostApp | null
  await checkFrontmost(front)
}

async function notifyReady(payload: { title?: string; tldr?: string | null; duration_ms?: number }): Promise<void> {
  const settings = (await invoke('meeting_get_settings').catch(() => null)) as MeetingSettings | null
  if (settings?.notify_ready === false || typeof Notification === 'undefined') return
  if (Notification.permission !== 'granted') {
    if ((await Notification.requestPermission()) !== 'granted') return
  }
  new Notification(mt('notesReady', { t: payload.title ?? '' }), { body: readyBody(payload.tldr, payload.duration_ms ?? 0, lang.value) })
}


/** The hub page's recorder duties: command intake, detection and the ready notification. */
export function startHubRecorder(hubRouter: Router): void {
  router = hubRouter
  if (started) return
  started = true
  listen('meeting-recorder:cmd', ({ payload }: { payload: unknown }) => void handleCommand(payload as RecorderCommand))
  commandPoll.follow(machine.busy)
  // The back-end follows the application in front and tells of it when it changes (or while a
  // meeting application stays there); the checks skipped during a recording are made up at its end.
  listen('meeting:frontmost', ({ payload }: { payload: unknown }) => {
    void checkFrontmost(payload as FrontmostApp | null).catch((e: unknown) => log(`detection: ${String(e)}`))
  })
  void invoke('meeting_detect_follow').catch((e: unknown) => log(`detection: ${String(e)}`))
  listen('meeting:detect-action', ({ payload }: { payload: unknown }) => {
    if ((payload as { kind?: string })?.kind === 'accept' && !machine.busy) void openNewMeeting().catch((e: unknown) => log(String(e)))
  })
  listen('meeting:ready', ({ payload }: { payload: unknown }) => void notifyReady(payload as never).catch(() => undefined))
}

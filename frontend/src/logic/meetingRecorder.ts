// The meeting recorder's rules without the browser: its phases, the elapsed-time arithmetic,
// the once-only handling of window commands, the recording format, the detection memory and
// the texts built from a recording.

export const TICK_MS = 250
export const COMMAND_POLL_MS = 150
export const COMMAND_MEMORY = 200
export const DETECT_REPEAT_MS = 300_000
export const CHUNK_MS = 1000
export const AUDIO_BITS_PER_SECOND = 64_000

/** "HH:MM:SS", two digits each (hours grow past 99 rather than wrap). */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000))
  const two = (n: number) => String(n).padStart(2, '0')
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`
}

/** Running time less the paused time, in milliseconds of the clock it is given. */
export class ElapsedClock {
  private startedAt = 0
  private pausedTotal = 0
  private pausedAt: number | null = null

  start(now: number): void {
    this.startedAt = now
    this.pausedTotal = 0
    this.pausedAt = null
  }

  pause(now: number): void {
    if (this.pausedAt === null) this.pausedAt = now
  }

  resume(now: number): void {
    if (this.pausedAt === null) return
    this.pausedTotal += now - this.pausedAt
    this.pausedAt = null
  }

  get paused(): boolean {
    return this.pausedAt !== null
  }

  elapsed(now: number): number {
    const until = this.pausedAt ?? now
    return Math.max(0, until - this.startedAt - this.pausedTotal)
  }
}

export type Phase = 'idle' | 'running' | 'asking' | 'finalizing'
export type NotesMode = 'auto' | 'transcript_only'

/**
 * The recorder's phases: idle → running (paused or not) → asking how to make the notes →
 * finalizing → idle. The duration is locked when the stop is requested, so the time spent on
 * the question never counts.
 */
export class RecorderMachine {
  phase: Phase = 'idle'
  meetingId: string | null = null
  title = ''
  lockedDurationMs: number | null = null
  readonly clock = new ElapsedClock()

  /** A new recording may start only when nothing runs, waits or finalizes. */
  get busy(): boolean {
    return this.phase !== 'idle'
  }

  start(meetingId: string, title: string, now: number): void {
    if (this.busy) throw new Error('a recording is already running')
    this.phase = 'running'
    this.meetingId = meetingId
    this.title = title
    this.lockedDurationMs = null
    this.clock.start(now)
  }

  get paused(): boolean {
    return this.phase !== 'running' || this.clock.paused
  }

  pause(now: number): boolean {
    if (this.phase !== 'running' || this.clock.paused) return false
    this.clock.pause(now)
    return true
  }

  resume(now: number): boolean {
    if (this.phase !== 'running' || !this.clock.paused) return false
    this.clock.resume(now)
    return true
  }

  elapsed(now: number): number {
    return this.clock.elapsed(now)
  }

  /** The stop question: locks the duration and pauses. False when there is nothing to stop. */
  requestStop(now: number): boolean {
    if (this.phase !== 'running' || this.meetingId === null) return false
    this.lockedDurationMs = this.clock.elapsed(now)
    this.clock.pause(now)
    this.phase = 'asking'
    return true
  }

  /** The answer to the question starts finalizing; the duration to upload with. */
  beginFinalize(now: number): number {
    if (this.phase !== 'asking') throw new Error('no stop question is open')
    this.phase = 'finalizing'
    return this.lockedDurationMs ?? this.clock.elapsed(now)
  }

  reset(): void {
    this.phase = 'idle'
    this.meetingId = null
    this.title = ''
    this.lockedDurationMs = null
    this.clock.start(0)
  }
}

/** Window commands arrive twice (event and polling); each id is handled once. */
export class CommandMemory {
  private readonly ids: number[] = []
  private readonly seen = new Set<number>()

  constructor(private readonly limit = COMMAND_MEMORY) {}

  /** True the first time an id is offered while it is among the last `limit` ones. */
  accept(id: number): boolean {
    if (this.seen.has(id)) return false
    this.ids.push(id)
    this.seen.add(id)
    while (this.ids.length > this.limit) this.seen.delete(this.ids.shift() as number)
    return true
  }
}

/**
 * The hub's second way of taking window commands: a poll every `ms` while a recording is under
 * way. The recorder windows send commands only then, and the event still carries any that come
 * at another time, so an idle hub asks nothing (each ask wakes the page, the web engine and the
 * back-end, even while the hub is hidden).
 */
export class CommandPoll {
  private timer: ReturnType<typeof setInterval> | null = null

  constructor(
    private readonly poll: () => void,
    private readonly ms = COMMAND_POLL_MS,
  ) {}

  get polling(): boolean {
    return this.timer !== null
  }

  /** Polls while `recording` is true; the first poll comes `ms` after the start. */
  follow(recording: boolean): void {
    if (recording && this.timer === null) this.timer = setInterval(this.poll, this.ms)
    else if (!recording && this.timer !== null) {
      clearInterval(this.timer)
      this.timer = null
    }
  }
}

/** The microphone rate the recorder asks for (the encoders' own rate for speech and music). */
export const CAPTURE_SAMPLE_RATE = 48000

export const RECORDING_FORMATS: ReadonlyArray<{ mime: string; ext: string }> = [
  { mime: 'audio/ogg;codecs=opus', ext: 'ogg' },
  { mime: 'audio/webm;codecs=opus', ext: 'webm' },
  { mime: 'audio/webm', ext: 'webm' },
  { mime: 'audio/mp4', ext: 'm4a' },
]

/** The first format the browser records; none (its default) is written as "ogg". */
export function pickRecordingFormat(supported: (mime: string) => boolean): { mime: string | null; ext: string } {
  const found = RECORDING_FORMATS.find((f) => supported(f.mime))
  return found ? { mime: found.mime, ext: found.ext } : { mime: null, ext: 'ogg' }
}

const CONTENT_TYPES: Record<string, string> = {
  wav: 'audio/wav',
  mp3: 'audio/mpeg',
  ogg: 'audio/ogg',
  opus: 'audio/ogg',
  webm: 'audio/webm',
  m4a: 'audio/mp4',
  mp4: 'audio/mp4',
  aac: 'audio/aac',
  flac: 'audio/flac',
}

export function contentTypeFor(ext: string): string {
  return CONTENT_TYPES[ext.toLowerCase()] ?? 'application/octet-stream'
}

export const IMPORT_EXTENSIONS = ['wav', 'mp3', 'opus', 'ogg', 'm4a', 'aac', 'flac']

/** The file's extension and its name without it; the error text when it cannot be imported. */
export function importTarget(path: string, lang: 'zh' | 'en' = 'zh'): { ext: string; title: string } | { error: string } {
  const name = path.split(/[\\/]/).pop() ?? path
  const dot = name.lastIndexOf('.')
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
  if (!IMPORT_EXTENSIONS.includes(ext)) {
    const kinds = IMPORT_EXTENSIONS.join(' / ')
    return { error: lang === 'zh' ? `不支持的格式 .${ext}。请选 ${kinds} 文件。` : `.${ext} files cannot be imported; choose a ${kinds} file.` }
  }
  return { ext, title: name.slice(0, dot) }
}

/** Meeting states that change by themselves: views read them again while one is shown. */
export function isBusyStatus(status: string | undefined): boolean {
  return status === 'recording' || status === 'uploading' || status === 'asr_submitted' || status === 'summarizing'
}

export const DETECT_NAMES: Record<string, string> = {
  'us.zoom.xos': 'Zoom',
  'com.microsoft.teams': 'Microsoft Teams',
  'com.electron.lark': '飞书',
  'com.tencent.meeting': '腾讯会议',
  'com.alibaba.dingtalk': '钉钉会议',
  'com.cisco.webexmeetingsapp': 'Cisco Webex',
}

export const DETECT_APPS: ReadonlyArray<{ id: string; name: string }> = [
  ...Object.entries(DETECT_NAMES).map(([id, name]) => ({ id, name })),
  { id: 'com.google.Chrome', name: 'Chrome / Google Meet' },
]

export function detectDisplayName(bundleId: string, appName: string | null | undefined): string {
  return DETECT_NAMES[bundleId] ?? (appName || bundleId)
}

/** The last meeting application reported: the same one is reported again only after five minutes. */
export class DetectionMemory {
  private last: { app: string; at: number } | null = null

  forget(): void {
    this.last = null
  }

  report(app: string, now: number): boolean {
    if (this.last && this.last.app === app && now - this.last.at < DETECT_REPEAT_MS) return false
    this.last = { app, at: now }
    return true
  }
}

/** The notification body of a finished meeting. */
export function readyBody(tldr: string | null | undefined, durationMs: number, lang: 'zh' | 'en' = 'zh'): string {
  if (tldr) {
    const chars = Array.from(tldr)
    return chars.length > 80 ? `${chars.slice(0, 80).join('')}…` : tldr
  }
  const minutes = Math.floor(durationMs / 60000)
  return lang === 'zh' ? `${minutes} 分钟 · 摘要、待办、思维导图已生成` : `${minutes} min · summary, to-dos and mind map are ready`
}

export const STALL_LIMIT_MS = 30_000
export const STALL_CHECK_MS = 5000

/** Progress of an upload: stalled when nothing moved for the limit. */
export class StallWatch {
  private lastAt: number
  private lastLoaded = -1

  constructor(now: number) {
    this.lastAt = now
  }

  progress(loaded: number, now: number): void {
    if (loaded > this.lastLoaded) {
      this.lastLoaded = loaded
      this.lastAt = now
    }
  }

  stalled(now: number): boolean {
    return now - this.lastAt >= STALL_LIMIT_MS
  }
}

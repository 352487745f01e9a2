// What the floating bar shows, driven by the back-end's session, shortcut-machine, assistant
// and agent-task events. The view renders `state` and forwards the user's clicks; everything
// with a timing lives here so that it can be driven with a fake clock.
import { reactive } from 'vue'
import { nextAverage, progressPercent, readAverage, writeAverage } from './progress'

export type SessionState =
  | 'idle'
  | 'connecting_asr'
  | 'recording'
  | 'finalizing_asr'
  | 'correcting'
  | 'preparing_paste'
  | 'pasting'
  | 'restoring_clipboard'
  | 'completed'
  | 'failed'
  | 'cancelled'
  | 'copy_dialog'

const BACKEND_STATES: readonly string[] = [
  'idle',
  'connecting_asr',
  'recording',
  'finalizing_asr',
  'correcting',
  'preparing_paste',
  'pasting',
  'restoring_clipboard',
  'completed',
  'failed',
]
const PROCESSING: readonly SessionState[] = ['finalizing_asr', 'correcting', 'preparing_paste']
const CLEARS_INTERIM: readonly SessionState[] = ['finalizing_asr', 'completed', 'idle', 'failed']

export const SIZE_NORMAL = { width: 280, height: 90 }
export const SIZE_HINT = { width: 280, height: 180 }
export const SIZE_COPY = { width: 280, height: 150 }
/** The tallest the copy dialog makes the window; a longer text scrolls inside it. */
export const COPY_MAX_HEIGHT = 420

/** Why a dictation failed, as the back-end's `session:failure` names it. */
export type FailureReason =
  | 'no_route'
  | 'network'
  | 'relay_lost'
  | 'model'
  | 'paste_not_taken'
  | 'assistant_busy'
  | 'microphone'
  | 'unknown'
const REASONS: readonly string[] = [
  'no_route',
  'network',
  'relay_lost',
  'model',
  'paste_not_taken',
  'assistant_busy',
  'microphone',
  'unknown',
]

export const TIMING = {
  hideAfterIdleMs: 2000,
  failedMs: 1200,
  /** A failure with a reason stays this long, so that the reason can be read. */
  failedReasonMs: 3500,
  cancelledMs: 1500,
  buttonsDelayMs: 250,
  dictationLimitMs: 45000,
  assistantLimitMs: 120000,
  copiedCloseMs: 600,
  copiedExternallyCloseMs: 2400,
  taskClearMs: 3000,
  progressTickMs: 50,
  taskTickMs: 1000,
}

export interface TaskRound {
  id: string
  title: string
  status: 'running' | 'success' | 'failed'
}

export interface AgentTask {
  state: 'running' | 'done' | 'failed'
  text: string
  skill: string
  rounds: TaskRound[]
  startedAt: number
  seconds: number
  summary: string
}

export interface BarDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>
  /** Hides this page's own window. */
  hide: () => Promise<unknown> | void
  now: () => number
  storage: Pick<Storage, 'getItem' | 'setItem'> | null
}

type Timer = ReturnType<typeof setTimeout>

function lowerWord(v: unknown): string {
  return typeof v === 'string' ? v.toLowerCase().replace(/[_\s-]/g, '') : ''
}

export class FloatingBarModel {
  readonly state = reactive({
    session: 'idle' as SessionState,
    mode: 'transcript',
    fsm: '',
    interim: '',
    target: '',
    hasCorrection: true,
    userText: '',
    answered: false,
    hubVisible: false,
    dictateKeys: ['fn'] as string[],
    progress: 0,
    buttons: false,
    copyText: null as string | null,
    copied: false,
    hintClosed: false,
    level: 0,
    task: null as AgentTask | null,
    error: '',
    /** The reason of the failure shown, '' when none. */
    reason: '' as FailureReason | '',
    /** The back-end's own text of that failure (a capture error is shown as it stands). */
    reasonMessage: '',
  })

  private processingStart: number | null = null
  private progressTimer: ReturnType<typeof setInterval> | null = null
  private limitTimer: Timer | null = null
  private hideTimer: Timer | null = null
  private returnTimer: Timer | null = null
  private buttonsTimer: Timer | null = null
  private copyTimer: Timer | null = null
  private taskClearTimer: Timer | null = null
  private taskTicker: ReturnType<typeof setInterval> | null = null
  private lastSize = ''

  constructor(private readonly deps: BarDeps) {}

  get assistant(): boolean {
    return this.state.mode === 'assistant'
  }

  get hintShown(): boolean {
    return this.state.fsm === 'prewarming_hint' && !this.assistant && !this.state.hintClosed
  }

  /** Start-up: the dictation keys and whether the hub is visible. */
  async start(): Promise<void> {
    try {
      const config = (await this.deps.invoke('get_config')) as { hotkey?: { dictate_keys?: string[] } } | null
      const keys = config?.hotkey?.dictate_keys
      this.state.dictateKeys = keys && keys.length ? keys : ['fn']
    } catch (e) {
      this.state.error = String(e)
    }
    try {
      this.state.hubVisible = (await this.deps.invoke('hub_is_visible')) === true
    } catch (e) {
      this.state.error = String(e)
    }
  }

  dispose(): void {
    for (const t of [this.limitTimer, this.hideTimer, this.returnTimer, this.buttonsTimer, this.copyTimer]) {
      if (t) clearTimeout(t)
    }
    if (this.taskClearTimer) clearTimeout(this.taskClearTimer)
    this.stopProgress()
    this.stopTaskTicker()
  }

  /** Routes one back-end event to its handler. */
  onEvent(event: string, payload: unknown): void {
    switch (event) {
      case 'session:mode':
        return this.onMode(String(payload ?? 'transcript'))
      case 'session:state-changed':
        if (!this.assistant && typeof payload === 'string' && BACKEND_STATES.includes(payload)) {
          this.onSessionState(payload as SessionState)
        }
        return
      case 'session:interim-text':
        this.state.interim = typeof payload === 'string' ? payload : ''
        return
      case 'session:final-text':
        return
      case 'session:has-correction':
        this.state.hasCorrection = payload !== false
        return
      case 'session:translation-target':
        this.state.target = typeof payload === 'string' ? payload : ''
        return
      case 'session:audio-level':
      case 'assistant:audio-level':
        this.state.level = typeof payload === 'number' && Number.isFinite(payload) ? payload : 0
        return
      case 'session:failure':
        return this.onFailure(payload)
      case 'session:paste-failed':
        return this.openCopyDialog(typeof payload === 'string' ? payload : String(payload ?? ''))
      case 'session:copied-to-clipboard':
        return this.showCopiedExternally(typeof payload === 'string' ? payload : '')
      case 'fsm:state-changed':
        this.state.fsm = String(payload ?? '')
        this.state.hintClosed = false
        this.requestSize()
        return
      case 'assistant:state-changed':
        return this.onAssistantState(String(payload ?? ''))
      case 'assistant:user-text':
        this.state.userText = typeof payload === 'string' ? payload : ''
        return
      case 'assistant:assistant-text':
        this.state.userText = ''
        this.state.answered = true
        return
      case 'hub:visibility':
        this.state.hubVisible = payload === true
        return
      case 'subagent:update':
        return this.onTaskUpdate(payload)
      case 'subagent:done':
        return this.onTaskDone(payload)
      case 'subagent:exit':
        if (this.state.task?.state === 'running') this.endTask('failed', '')
        return
    }
  }

  // ---- dictation -------------------------------------------------------------------------

  private onMode(mode: string): void {
    this.state.copyText = null
    this.state.copied = false
    this.state.reason = ''
    this.state.reasonMessage = ''
    if (this.state.session === 'failed') {
      this.clearTimer('returnTimer')
      this.state.session = 'idle'
    }
    this.state.interim = ''
    this.state.target = ''
    this.stopProgress()
    this.clearLimit()
    this.state.progress = 0
    if (this.state.session === 'cancelled' || this.state.session === 'copy_dialog') {
      this.clearTimer('returnTimer')
      this.state.session = 'idle'
    }
    this.state.mode = mode
    this.requestSize()
  }

  private onSessionState(next: SessionState): void {
    if (this.state.session === 'cancelled' && next === 'idle') return
    // A failure's reason stays until it was read, whatever the ending session reports after
    // it; the next session's mode event ends it at once.
    if (this.state.session === 'failed' && this.state.reason) return
    if (this.state.copyText !== null && next === 'failed') return
    if (CLEARS_INTERIM.includes(next)) this.state.interim = ''
    if (next === 'idle') return this.enterIdle()
    if (next === 'completed') return this.complete()
    if (next === 'failed') return this.fail()
    this.clearTimer('hideTimer')
    this.setSession(next)
  }

  private setSession(next: SessionState): void {
    const wasProcessing = PROCESSING.includes(this.state.session)
    this.state.session = next
    const processing = PROCESSING.includes(next)
    if (processing && !wasProcessing) this.startProcessing()
    if (!processing && wasProcessing) {
      this.stopProgress()
      this.clearLimit()
    }
    this.updateButtons()
  }

  private startProcessing(): void {
    this.stopProgress()
    this.clearLimit()
    this.processingStart = this.deps.now()
    this.state.progress = 0
    const average = readAverage(this.deps.storage)
    this.progressTimer = setInterval(() => {
      if (this.processingStart === null) return
      this.state.progress = progressPercent(this.deps.now() - this.processingStart, average)
    }, TIMING.progressTickMs)
    const limit = this.assistant ? TIMING.assistantLimitMs : TIMING.dictationLimitMs
    this.limitTimer = setTimeout(() => this.onLimit(), limit)
  }

  private stopProgress(): void {
    if (this.progressTimer) clearInterval(this.progressTimer)
    this.progressTimer = null
  }

  private clearLimit(): void {
    this.clearTimer('limitTimer')
  }

  private onLimit(): void {
    this.limitTimer = null
    const cmd = this.assistant ? 'assistant_end' : 'session_cancel'
    this.deps.invoke(cmd).catch((e) => (this.state.error = String(e)))
    this.fail()
  }

  private complete(): void {
    if (this.processingStart !== null) {
      const measured = this.deps.now() - this.processingStart
      writeAverage(this.deps.storage, nextAverage(readAverage(this.deps.storage), measured))
    }
    this.processingStart = null
    this.stopProgress()
    this.clearLimit()
    this.state.progress = 100
    this.state.mode = 'transcript'
    this.enterIdle(false)
  }

  /** `session:failure` {reason, message}: the failed state with its reason. */
  private onFailure(payload: unknown): void {
    const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>
    const reason = typeof p.reason === 'string' && REASONS.includes(p.reason) ? (p.reason as FailureReason) : 'unknown'
    this.state.reason = reason
    this.state.reasonMessage = typeof p.message === 'string' ? p.message : ''
    // The copy dialog says it already, and stays.
    if (this.state.copyText !== null) return
    this.state.interim = ''
    this.fail(TIMING.failedReasonMs)
  }

  private fail(shownMs: number = TIMING.failedMs): void {
    this.stopProgress()
    this.clearLimit()
    this.processingStart = null
    this.clearTimer('hideTimer')
    this.state.session = 'failed'
    this.updateButtons()
    this.clearTimer('returnTimer')
    this.returnTimer = setTimeout(() => {
      this.returnTimer = null
      this.state.mode = 'transcript'
      this.state.reason = ''
      this.state.reasonMessage = ''
      this.enterIdle()
    }, shownMs)
  }

  /** The state becomes idle; 2000 ms later the window hides unless something began meanwhile. */
  private enterIdle(resetProgress = true): void {
    this.stopProgress()
    this.clearLimit()
    this.processingStart = null
    if (resetProgress) this.state.progress = 0
    this.state.session = this.state.copyText !== null ? 'copy_dialog' : 'idle'
    this.updateButtons()
    this.clearTimer('hideTimer')
    this.hideTimer = setTimeout(() => {
      this.hideTimer = null
      if (this.state.session === 'idle' && this.state.copyText === null) void this.deps.hide()
    }, TIMING.hideAfterIdleMs)
  }

  private updateButtons(): void {
    const active = this.assistant
      ? this.state.session !== 'idle' && this.state.session !== 'failed'
      : this.state.session === 'connecting_asr' || this.state.session === 'recording'
    if (!active) {
      this.clearTimer('buttonsTimer')
      this.state.buttons = false
      return
    }
    if (this.state.buttons || this.buttonsTimer) return
    this.buttonsTimer = setTimeout(() => {
      this.buttonsTimer = null
      this.state.buttons = true
    }, TIMING.buttonsDelayMs)
  }

  cancel(): void {
    if (this.assistant) {
      this.deps.invoke('assistant_end').catch((e) => (this.state.error = String(e)))
      return
    }
    this.deps.invoke('session_cancel').catch((e) => (this.state.error = String(e)))
    this.stopProgress()
    this.clearLimit()
    this.clearTimer('hideTimer')
    this.state.session = 'cancelled'
    this.updateButtons()
    this.clearTimer('returnTimer')
    this.returnTimer = setTimeout(() => {
      this.returnTimer = null
      this.enterIdle()
    }, TIMING.cancelledMs)
  }

  done(): void {
    const cmd = this.assistant ? 'open_bram_with_active_task' : 'session_end'
    this.deps.invoke(cmd).catch((e) => (this.state.error = String(e)))
  }

  /** A click on the pill itself. */
  pillClicked(): void {
    if (this.assistant) this.deps.invoke('open_bram_with_active_task').catch((e) => (this.state.error = String(e)))
  }

  // ---- text that could not be inserted -----------------------------------------------------

  private openCopyDialog(text: string): void {
    this.clearTimer('hideTimer')
    this.clearTimer('copyTimer')
    this.clearTimer('returnTimer')
    this.stopProgress()
    this.clearLimit()
    this.state.copyText = text
    this.state.copied = false
    this.state.session = 'copy_dialog'
    this.resize(SIZE_COPY)
  }

  private showCopiedExternally(text: string): void {
    this.clearTimer('hideTimer')
    this.clearTimer('copyTimer')
    this.state.copyText = text
    this.state.copied = true
    this.state.session = 'copy_dialog'
    this.resize(SIZE_COPY)
    this.copyTimer = setTimeout(() => this.closeCopyDialog(), TIMING.copiedExternallyCloseMs)
  }

  async copy(): Promise<void> {
    const text = this.state.copyText
    if (text === null) return
    try {
      await this.deps.invoke('copy_to_clipboard', { text })
    } catch (e) {
      this.state.error = String(e)
      return
    }
    this.state.copied = true
    this.clearTimer('copyTimer')
    this.copyTimer = setTimeout(() => this.closeCopyDialog(), TIMING.copiedCloseMs)
  }

  /**
   * The dialog's content is `contentHeight` px tall once laid out: the window grows to show it
   * whole (up to COPY_MAX_HEIGHT; the text scrolls beyond).
   */
  fitCopyDialog(contentHeight: number): void {
    if (this.state.copyText === null || !Number.isFinite(contentHeight)) return
    const height = Math.min(COPY_MAX_HEIGHT, Math.max(SIZE_COPY.height, Math.ceil(contentHeight) + 12))
    this.resize({ width: SIZE_COPY.width, height })
  }

  closeCopyDialog(): void {
    this.clearTimer('copyTimer')
    this.state.copyText = null
    this.state.copied = false
    this.state.reason = ''
    this.state.reasonMessage = ''
    if (this.state.session === 'copy_dialog') this.state.session = 'idle'
    void this.deps.hide()
    this.resize(SIZE_NORMAL)
  }

  // ---- warm-up hint --------------------------------------------------------------------------

  closeHint(): void {
    this.state.hintClosed = true
    this.requestSize()
  }

  private requestSize(): void {
    if (this.state.copyText !== null) return
    this.resize(this.hintShown ? SIZE_HINT : SIZE_NORMAL)
  }

  private resize(size: { width: number; height: number }): void {
    const key = `${size.width}x${size.height}`
    if (key === this.lastSize) return
    this.lastSize = key
    this.deps.invoke('resize_floating_bar', { ...size }).catch((e) => (this.state.error = String(e)))
  }

  // ---- assistant turns ---------------------------------------------------------------------

  private onAssistantState(payload: string): void {
    switch (payload) {
      case 'connecting':
        this.clearTimer('hideTimer')
        this.state.mode = 'assistant'
        this.state.userText = ''
        this.state.answered = false
        this.setSession('connecting_asr')
        this.requestSize()
        return
      case 'active':
      case 'user-speaking':
        this.clearTimer('hideTimer')
        this.setSession('recording')
        this.stopProgress()
        return
      case 'classifying':
        this.clearTimer('hideTimer')
        this.setSession('recording')
        return
      case 'thinking':
        this.clearTimer('hideTimer')
        this.state.mode = 'assistant'
        this.setSession('correcting')
        this.startProcessing()
        return
      case 'idle':
        this.state.mode = 'transcript'
        this.state.userText = ''
        this.state.answered = false
        this.enterIdle()
        return
    }
  }

  /** The label the pill shows in assistant mode. */
  get assistantLabel(): 'searching' | 'task' | 'thinking' | 'connecting' | 'levels' {
    const task = this.state.task
    if (task?.state === 'running') {
      return /search|web/i.test(task.skill) ? 'searching' : 'task'
    }
    if (PROCESSING.includes(this.state.session)) return 'thinking'
    if (this.state.session === 'connecting_asr') return 'connecting'
    return 'levels'
  }

  // ---- agent task tracker --------------------------------------------------------------------

  private onTaskUpdate(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return
    const p = payload as Record<string, unknown>
    if (!this.state.task || this.state.task.state !== 'running') {
      this.clearTimer('taskClearTimer')
      this.state.task = { state: 'running', text: '', skill: '', rounds: [], startedAt: this.deps.now(), seconds: 0, summary: '' }
      this.startTaskTicker()
    }
    const task = this.state.task
    const kind = p.kind
    if (kind === 'tool_call' || kind === 'tool_call_update') {
      const id = typeof p.tool_call_id === 'string' ? p.tool_call_id : ''
      const title = typeof p.title === 'string' ? p.title.trim() : ''
      let round = task.rounds.find((r) => r.id === id)
      if (!round) {
        round = { id, title, status: 'running' }
        task.rounds.push(round)
      }
      if (title) {
        round.title = title
        task.skill = title
      }
      if (p.status != null) {
        const s = lowerWord(p.status)
        round.status = s === 'completed' ? 'success' : s === 'failed' ? 'failed' : 'running'
      }
    } else if (kind === 'plan' && Array.isArray(p.entries)) {
      const entries = p.entries as Array<{ content?: unknown; status?: unknown }>
      const pick =
        entries.find((e) => lowerWord(e.status) === 'inprogress') ??
        entries.find((e) => lowerWord(e.status) === 'pending') ??
        entries[0]
      if (pick && typeof pick.content === 'string') task.text = pick.content
    } else if (kind === 'session_info' && typeof p.title === 'string') {
      task.text = p.title
    }
  }

  private onTaskDone(payload: unknown): void {
    const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>
    if (!this.state.task) return
    this.endTask(p.ok === false ? 'failed' : 'done', typeof p.summary === 'string' ? p.summary : '')
  }

  private endTask(state: 'done' | 'failed', summary: string): void {
    const task = this.state.task
    if (!task) return
    task.state = state
    task.summary = summary
    task.seconds = Math.floor((this.deps.now() - task.startedAt) / 1000)
    this.stopTaskTicker()
    this.clearTimer('taskClearTimer')
    this.taskClearTimer = setTimeout(() => {
      this.taskClearTimer = null
      this.state.task = null
    }, TIMING.taskClearMs)
  }

  private startTaskTicker(): void {
    this.stopTaskTicker()
    this.taskTicker = setInterval(() => {
      const task = this.state.task
      if (task?.state === 'running') task.seconds = Math.floor((this.deps.now() - task.startedAt) / 1000)
    }, TIMING.taskTickMs)
  }

  private stopTaskTicker(): void {
    if (this.taskTicker) clearInterval(this.taskTicker)
    this.taskTicker = null
  }

  private clearTimer(name: 'limitTimer' | 'hideTimer' | 'returnTimer' | 'buttonsTimer' | 'copyTimer' | 'taskClearTimer'): void {
    const t = this[name]
    if (t) clearTimeout(t)
    this[name] = null
  }
}

/** Bar heights, 0 to 1, for `count` bars: the loudness lifts the middle bars most. */
export function levelBars(level: number, count = 9): number[] {
  const loudness = Math.min(1, Math.pow(Math.max(0, 50 * level), 0.4))
  const middle = (count - 1) / 2
  return Array.from({ length: count }, (_, i) => {
    const distance = Math.abs(i - middle) / (middle || 1)
    return 0.15 + 0.85 * loudness * (1 - 0.6 * distance)
  })
}

// The avatar's animation state machine: which clip plays, following the dialog (who speaks,
// whether a tool runs) and the gestures the assistant asks for. Rendering stays outside: the
// machine talks to a ClipPlayer and keeps time through a Timers object, so that it runs the
// same on a fake clock.

export type ClipType = 'idle' | 'listening' | 'speaking' | 'thinking'
export type AnimationType = ClipType | 'motion'

export interface ClipInfo {
  name: string
  /** "idle", "listening", "speaking", "thinking", or any other kind (a gesture only). */
  type: string
}

export interface PlayOptions {
  loop: boolean
  /** Seconds. */
  fadeIn: number
  fadeOut: number
}

export interface ClipPlayer {
  /** Starts the clip; false when it cannot play (not loaded, or failed to load). */
  play(name: string, options: PlayOptions): boolean
  /** Fades a clip out (seconds). */
  stop(name: string, fadeOut: number): void
  /** The clip's length in seconds (0 when unknown). */
  duration(name: string): number
}

export interface Timers {
  set(fn: () => void, ms: number): unknown
  clear(handle: unknown): void
}

export const USER_STOP_DELAY_MS = 2000
export const FOLLOW_UP_DELAY_MS = 50
export const GESTURE_LIMIT_MS = 10000
export const TYPE_FADE_S = 0.5
export const GESTURE_FADE_S = 0.3
export const GESTURE_STOP_FADE_S = 0.5
export const RECENT_LIMIT = 3

/** Where a once-played clip starts (seconds): 5 % in, at most 0.1 s. */
export function clipStartOffset(length: number): number {
  return Math.min(Math.max(length, 0) * 0.05, 0.1)
}

/**
 * When a once-played clip counts as ended at the latest (ms after it started): the part played
 * (from the start offset to the end), at least 0.5 s, plus 50 ms.
 */
export function clipEndFallbackMs(length: number): number {
  const played = Math.max(length, 0) - clipStartOffset(length)
  return Math.max(0.5, played) * 1000 + 50
}

const CLIP_TYPES: readonly string[] = ['idle', 'listening', 'speaking', 'thinking']

interface Playing {
  name: string
  type: AnimationType
  once: boolean
  gesture: boolean
  token: number
}

export class AvatarStateMachine {
  current: AnimationType = 'idle'
  previous: AnimationType = 'idle'
  botSpeaking = false
  userSpeaking = false
  toolCalling = false
  gesturePlaying = false
  pendingGesture: string | null = null
  readonly recent = new Map<ClipType, string[]>()
  /** The clip the machine last started and believes is playing. */
  playing: Playing | null = null

  private clips: ClipInfo[] = []
  private readonly failedGestures = new Set<string>()
  private userStopTimer: unknown = null
  private endTimer: unknown = null
  private followUpTimer: unknown = null
  private gestureLimitTimer: unknown = null
  private token = 0

  constructor(
    private readonly player: ClipPlayer,
    private readonly timers: Timers,
    private readonly random: () => number = Math.random,
  ) {}

  /** A new catalog (after a model loaded): everything forgotten, back to an idle clip. */
  reset(clips: ClipInfo[]): void {
    this.clearTimers()
    this.clips = [...clips]
    this.failedGestures.clear()
    this.recent.clear()
    this.botSpeaking = false
    this.userSpeaking = false
    this.toolCalling = false
    this.gesturePlaying = false
    this.pendingGesture = null
    this.playing = null
    this.previous = 'idle'
    this.current = 'idle'
    this.playType('idle')
  }

  hasClip(name: string): boolean {
    return this.clips.some((c) => c.name === name)
  }

  userStartedSpeaking(): void {
    this.cancel('userStopTimer')
    this.userSpeaking = true
    if (!this.gesturePlaying) this.goTo('listening')
  }

  userStoppedSpeaking(): void {
    this.userSpeaking = false
    this.cancel('userStopTimer')
    this.userStopTimer = this.timers.set(() => {
      this.userStopTimer = null
      if (this.botSpeaking || this.gesturePlaying) return
      this.goTo(this.toolCalling ? 'thinking' : 'idle')
    }, USER_STOP_DELAY_MS)
  }

  botStartedSpeaking(): void {
    this.cancel('userStopTimer')
    this.botSpeaking = true
    if (!this.gesturePlaying) this.goTo('speaking')
  }

  botStoppedSpeaking(): void {
    this.botSpeaking = false
    if (!this.userSpeaking && !this.gesturePlaying) this.goTo(this.toolCalling ? 'thinking' : 'idle')
  }

  toolStarted(): void {
    this.toolCalling = true
    if (!this.botSpeaking && !this.gesturePlaying) this.goTo('thinking')
  }

  toolFinished(): void {
    if (!this.toolCalling) return
    this.toolCalling = false
    if (!this.botSpeaking && !this.gesturePlaying) this.goTo('idle')
  }

  /** Plays a clip of the catalog once as a gesture, or queues it behind the one playing. */
  gesture(name: string): void {
    if (!this.hasClip(name) || this.failedGestures.has(name)) return
    if (this.gesturePlaying) {
      this.pendingGesture = name
      return
    }
    this.playGesture(name)
  }

  /** The mixer's end signal for a clip played once. */
  clipEnded(name: string): void {
    const p = this.playing
    if (!p || !p.once || p.name !== name) return
    this.onceEnded(p.token)
  }

  /** Goes to a type; refused while a gesture plays. */
  goTo(type: ClipType): void {
    if (this.gesturePlaying) return
    if (type === this.current) {
      if (type === 'idle') this.ensureIdle()
      return
    }
    if (!this.clips.some((c) => c.type === type)) {
      this.ensureIdle()
      return
    }
    this.previous = this.current
    this.current = type
    this.cancel('followUpTimer')
    this.playType(type)
  }

  dispose(): void {
    this.clearTimers()
  }

  // ---- inside ---------------------------------------------------------------------------

  private ensureIdle(): void {
    if (this.current !== 'idle') {
      this.previous = this.current
      this.current = 'idle'
    }
    if (this.playing && this.playing.type === 'idle') return
    this.cancel('followUpTimer')
    if (!this.clips.some((c) => c.type === 'idle')) {
      // Nothing to idle with: the character stands still.
      if (this.playing && !this.playing.gesture) {
        this.cancel('endTimer')
        this.player.stop(this.playing.name, TYPE_FADE_S)
        this.playing = null
      }
      return
    }
    this.playType('idle')
  }

  private playType(type: ClipType): void {
    const ofType = this.clips.filter((c) => c.type === type)
    if (ofType.length === 0) return
    const recent = this.recent.get(type) ?? []
    const fresh = ofType.filter((c) => !recent.includes(c.name))
    const pool = fresh.length > 0 ? fresh : ofType
    const clip = pool[Math.min(pool.length - 1, Math.floor(this.random() * pool.length))]!
    const loop = type === 'idle' || ofType.length === 1
    this.cancel('endTimer')
    const ok = this.player.play(clip.name, { loop, fadeIn: TYPE_FADE_S, fadeOut: TYPE_FADE_S })
    if (!ok) {
      if (type !== 'idle') {
        this.previous = this.current
        this.current = 'idle'
        this.playType('idle')
      }
      return
    }
    const limit = Math.min(RECENT_LIMIT, ofType.length - 1)
    const list = [...recent.filter((n) => n !== clip.name), clip.name]
    this.recent.set(type, limit > 0 ? list.slice(-limit) : [])
    this.started(clip.name, type, !loop, false)
  }

  private playGesture(name: string): void {
    this.cancel('followUpTimer')
    this.cancel('endTimer')
    const ok = this.player.play(name, { loop: false, fadeIn: GESTURE_FADE_S, fadeOut: GESTURE_FADE_S })
    if (!ok) {
      this.failedGestures.add(name)
      this.gesturePlaying = false
      this.restore()
      return
    }
    if (this.current !== 'motion') this.previous = this.current
    this.current = 'motion'
    this.gesturePlaying = true
    this.started(name, 'motion', true, true)
    this.cancel('gestureLimitTimer')
    const token = this.token
    this.gestureLimitTimer = this.timers.set(() => {
      this.gestureLimitTimer = null
      if (!this.playing || this.playing.token !== token) return
      this.player.stop(name, GESTURE_STOP_FADE_S)
      this.cancel('endTimer')
      this.pendingGesture = null
      this.gesturePlaying = false
      this.playing = null
      this.restore()
    }, GESTURE_LIMIT_MS)
  }

  private started(name: string, type: AnimationType, once: boolean, gesture: boolean): void {
    const token = ++this.token
    this.playing = { name, type, once, gesture, token }
    if (once) this.endTimer = this.timers.set(() => this.onceEnded(token), clipEndFallbackMs(this.player.duration(name)))
  }

  private onceEnded(token: number): void {
    const p = this.playing
    if (!p || p.token !== token) return
    this.cancel('endTimer')
    this.playing = null
    if (p.gesture) {
      this.cancel('gestureLimitTimer')
      const next = this.pendingGesture
      this.pendingGesture = null
      this.gesturePlaying = false
      if (next !== null) {
        this.playGesture(next)
        return
      }
      this.restore()
      return
    }
    const type = p.type
    if (type === 'speaking' || type === 'listening' || type === 'thinking') {
      this.followUpTimer = this.timers.set(() => {
        this.followUpTimer = null
        if (this.gesturePlaying || this.playing) return
        if (this.current === type && this.holds(type)) this.playType(type)
        else this.restore()
      }, FOLLOW_UP_DELAY_MS)
      return
    }
    this.restore()
  }

  private holds(type: ClipType): boolean {
    if (type === 'speaking') return this.botSpeaking
    if (type === 'listening') return this.userSpeaking
    if (type === 'thinking') return this.toolCalling
    return true
  }

  /** Back to what the dialog calls for, playing a clip even when the type stays. */
  private restore(): void {
    const target: ClipType = this.botSpeaking
      ? 'speaking'
      : this.userSpeaking
        ? 'listening'
        : this.toolCalling
          ? 'thinking'
          : 'idle'
    if (target === this.current) {
      // Nothing plays any more: leave the type, so that going to it plays a clip.
      this.current = this.current === 'idle' ? 'idle' : 'motion'
    }
    if (target === 'idle' || !this.clips.some((c) => c.type === target)) {
      this.ensureIdle()
      return
    }
    this.goTo(target)
  }

  private cancel(which: 'userStopTimer' | 'endTimer' | 'followUpTimer' | 'gestureLimitTimer'): void {
    if (this[which] !== null) this.timers.clear(this[which])
    this[which] = null
  }

  private clearTimers(): void {
    this.cancel('userStopTimer')
    this.cancel('endTimer')
    this.cancel('followUpTimer')
    this.cancel('gestureLimitTimer')
  }
}

export function isClipType(type: string): type is ClipType {
  return CLIP_TYPES.includes(type)
}

/**
 * The dialog's events on the machine: "avatar:action" (talk, stop_talk, or a gesture by the action
 * map) and "assistant:state-changed". Emotion changes go to `setEmotion`.
 */
export function onDialogEvent(
  m: AvatarStateMachine,
  setEmotion: (e: string) => void,
  actionMap: Record<string, string>,
  event: string,
  payload: unknown,
): void {
  if (event === 'avatar:action') {
    if (typeof payload !== 'string' || payload === '') return
    if (payload === 'talk') {
      // The answer is spoken: whatever tool ran has finished.
      m.toolFinished()
      m.botStartedSpeaking()
    } else if (payload === 'stop_talk') {
      m.botStoppedSpeaking()
    } else {
      m.gesture(Object.hasOwn(actionMap, payload) ? actionMap[payload]! : payload)
    }
    return
  }
  if (event !== 'assistant:state-changed') return
  switch (payload) {
    case 'user-speaking':
      m.userStartedSpeaking()
      break
    case 'classifying':
    case 'active':
    case 'connecting':
      m.userStoppedSpeaking()
      break
    case 'thinking':
      m.userStoppedSpeaking()
      m.toolStarted()
      break
    case 'idle':
      setEmotion('neutral')
      m.botStoppedSpeaking()
      // The session is over: no tool runs any more.
      m.toolFinished()
      break
  }
}

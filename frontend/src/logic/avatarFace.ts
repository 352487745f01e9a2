// The avatar's face and framing, apart from any renderer: lip-sync frames on a play schedule,
// emotions blended frame by frame, blinking, and where the camera stands for a model.

export const MOUTH_SHAPES = ['aa', 'ih', 'ou', 'ee', 'oh'] as const
export type MouthShape = (typeof MOUTH_SHAPES)[number]
export type MouthWeights = Record<MouthShape, number>

export const EMOTIONS = ['happy', 'sad', 'angry', 'surprised', 'relaxed', 'neutral'] as const
export type Emotion = (typeof EMOTIONS)[number]

export const FRAME_SPACING_MS = 20
export const FRAME_LEAD_MS = 100
export const EMOTION_SCALE = 0.7
export const BLINK_RESTART_MS = 300
export const BLINK_CLOSE_RATE = 15
export const BLINK_OPEN_RATE = 12

export function closedMouth(): MouthWeights {
  return { aa: 0, ih: 0, ou: 0, ee: 0, oh: 0 }
}

function weight(v: unknown): number {
  const n = typeof v === 'number' ? v : Number.NaN
  return Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0
}

/** The frames of an "avatar:viseme" payload; anything that is not a list gives none. */
export function parseVisemeFrames(payload: unknown): MouthWeights[] {
  if (!Array.isArray(payload)) return []
  return payload
    .filter((f): f is Record<string, unknown> => typeof f === 'object' && f !== null)
    .map((f) => ({ aa: weight(f.aa), ih: weight(f.ih), ou: weight(f.ou), ee: weight(f.ee), oh: weight(f.oh) }))
}

/**
 * Lip-sync frames on a schedule: each frame plays at the later of the previous frame's time plus
 * 20 ms and its arrival plus 100 ms. `tick` applies every frame whose time has come.
 */
export class LipSync {
  weights: MouthWeights = closedMouth()
  private queue: Array<{ at: number; weights: MouthWeights }> = []
  private lastAt = Number.NEGATIVE_INFINITY

  push(frames: MouthWeights[], now: number): void {
    for (const weights of frames) {
      const at = Math.max(this.lastAt + FRAME_SPACING_MS, now + FRAME_LEAD_MS)
      this.lastAt = at
      this.queue.push({ at, weights })
    }
  }

  tick(now: number): void {
    while (this.queue.length > 0 && this.queue[0]!.at <= now) this.weights = this.queue.shift()!.weights
  }

  /** Drops what is queued and closes the mouth. */
  stop(): void {
    this.queue = []
    this.lastAt = Number.NEGATIVE_INFINITY
    this.weights = closedMouth()
  }

  /** The play times still ahead (ms), for inspection. */
  pendingTimes(): number[] {
    return this.queue.map((f) => f.at)
  }
}

export function isEmotion(v: unknown): v is Emotion {
  return typeof v === 'string' && (EMOTIONS as readonly string[]).includes(v)
}

type BlinkPhase = 'open' | 'closing' | 'opening'

/**
 * Blinking: open for a random 3–7 s, closing at 15 per second, opening at 12 per second. While
 * stopped, a closing eye opens at the opening rate and no new blink begins.
 */
export class Blinker {
  value = 0
  running = true
  private phase: BlinkPhase = 'open'
  private openFor: number

  constructor(private readonly random: () => number = Math.random) {
    this.openFor = this.nextWait()
  }

  private nextWait(): number {
    return 3 + 4 * this.random()
  }

  stop(): void {
    this.running = false
    if (this.phase === 'closing') this.phase = 'opening'
  }

  start(): void {
    if (this.running) return
    this.running = true
    this.openFor = this.nextWait()
  }

  get open(): boolean {
    return this.phase === 'open' && this.value === 0
  }

  step(dt: number): void {
    if (this.phase === 'open') {
      if (!this.running) return
      this.openFor -= dt
      if (this.openFor > 0) return
      this.phase = 'closing'
      return
    }
    if (this.phase === 'closing') {
      this.value = Math.min(1, this.value + BLINK_CLOSE_RATE * dt)
      if (this.value >= 1) this.phase = 'opening'
      return
    }
    this.value = Math.max(0, this.value - BLINK_OPEN_RATE * dt)
    if (this.value <= 0) {
      this.phase = 'open'
      this.openFor = this.nextWait()
    }
  }
}

/**
 * Emotions and blinking together. A change to a known emotion other than the current one stops
 * blinking, waits for the eyes to be open, takes the emotion, and blinks again 300 ms later.
 * `step(dt)` moves every emotion's weight towards 1 (current) or 0 by min(1, 4·dt) of the way.
 */
export class Face {
  emotion: Emotion = 'neutral'
  readonly weights: Record<Emotion, number> = { happy: 0, sad: 0, angry: 0, surprised: 0, relaxed: 0, neutral: 1 }
  readonly blink: Blinker
  private waiting: Emotion | null = null
  private restart: unknown = null

  constructor(
    private readonly timers: { set(fn: () => void, ms: number): unknown; clear(h: unknown): void },
    random: () => number = Math.random,
  ) {
    this.blink = new Blinker(random)
  }

  /** An "avatar:emotion" payload: empty means "neutral"; unknown names change nothing. */
  setEmotion(payload: unknown): void {
    const name = payload === null || payload === undefined || payload === '' ? 'neutral' : payload
    if (!isEmotion(name)) return
    if (name === (this.waiting ?? this.emotion)) return
    if (this.restart !== null) {
      this.timers.clear(this.restart)
      this.restart = null
    }
    this.blink.stop()
    this.waiting = name
    this.takeWhenOpen()
  }

  step(dt: number): void {
    this.blink.step(dt)
    this.takeWhenOpen()
    const f = Math.min(1, 4 * Math.max(dt, 0))
    for (const e of EMOTIONS) {
      const goal = e === this.emotion ? 1 : 0
      this.weights[e] += (goal - this.weights[e]) * f
    }
  }

  /** The weight an emotion's expression gets on the model. */
  applied(e: Emotion): number {
    return e === 'neutral' ? this.weights[e] : this.weights[e] * EMOTION_SCALE
  }

  dispose(): void {
    if (this.restart !== null) this.timers.clear(this.restart)
    this.restart = null
  }

  private takeWhenOpen(): void {
    if (this.waiting === null || !this.blink.open) return
    this.emotion = this.waiting
    this.waiting = null
    this.restart = this.timers.set(() => {
      this.restart = null
      this.blink.start()
    }, BLINK_RESTART_MS)
  }
}

export interface CameraFrame {
  fov: number
  position: [number, number, number]
  target: [number, number, number]
}

/** Before any model. */
export const DEFAULT_CAMERA: CameraFrame = { fov: 20, position: [0, 1.2, 3.75], target: [0, 1.1, 0] }

/**
 * The camera for a model's bounding box (metres): the whole box from head to feet and, in a
 * window of `aspect` (width / height), from hand to hand (`halfWidth`: the farthest the box
 * reaches sideways from the middle), at least 0.4 m high, with a twentieth of it spare on each
 * side, a 20° vertical field of view, looking level at the box's middle.
 */
export function frameModel(minY: number, maxY: number, halfWidth = 0, aspect = 1): CameraFrame {
  const shown = Math.max(0.4, maxY - minY, (2 * halfWidth) / Math.max(aspect, 0.01)) * 1.1
  const distance = shown / 2 / Math.tan((10 * Math.PI) / 180)
  const y = (minY + maxY) / 2
  return { fov: 20, position: [0, y, distance], target: [0, y, 0] }
}

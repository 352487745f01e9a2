import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Blinker, Face, frameModel, LipSync, parseVisemeFrames, type MouthWeights } from '../../src/logic/avatarFace'

const frame = (aa: number): MouthWeights => ({ aa, ih: 0, ou: 0, ee: 0, oh: 0 })

describe('lip-sync schedule', () => {
  it('plays a burst 20 ms apart, no earlier than 100 ms after arrival', () => {
    const lip = new LipSync()
    lip.push([frame(0.1), frame(0.2), frame(0.3)], 1000)
    expect(lip.pendingTimes()).toEqual([1100, 1120, 1140])
    // A second burst while the first is queued goes on after it; one arriving late starts anew.
    lip.push([frame(0.4)], 1010)
    lip.push([frame(0.5)], 2000)
    expect(lip.pendingTimes()).toEqual([1100, 1120, 1140, 1160, 2100])

    const seen: number[] = []
    for (let now = 1000; now <= 2100; now += 20) {
      lip.tick(now)
      seen.push(lip.weights.aa)
    }
    expect(seen.slice(0, 9)).toEqual([0, 0, 0, 0, 0, 0.1, 0.2, 0.3, 0.4])
    expect(lip.weights.aa).toBe(0.5)
  })

  it('applies every frame whose time has come when ticks are late', () => {
    const lip = new LipSync()
    lip.push([frame(0.1), frame(0.2), frame(0.3)], 0)
    lip.tick(130)
    expect(lip.weights.aa).toBe(0.2)
  })

  it('drops the queue and closes the mouth on stop; the next burst is not held behind it', () => {
    const lip = new LipSync()
    lip.push([frame(0.9), frame(0.9), frame(0.9)], 0)
    lip.tick(100)
    lip.stop()
    expect(lip.weights).toEqual(frame(0))
    lip.tick(1000)
    expect(lip.weights).toEqual(frame(0))
    lip.push([frame(0.3)], 110)
    expect(lip.pendingTimes()).toEqual([210])
  })

  it('reads payloads leniently', () => {
    expect(parseVisemeFrames([{ aa: 0.5, ih: 2, ou: -1, ee: 'x' }, null, 7])).toEqual([
      { aa: 0.5, ih: 1, ou: 0, ee: 0, oh: 0 },
    ])
    expect(parseVisemeFrames('stop')).toEqual([])
  })
})

describe('blinking and emotions', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())
  const timers = { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as number) }

  it('blinks after the open time, closing at 15/s and opening at 12/s', () => {
    const b = new Blinker(() => 0.5) // open for 5 s
    const dt = 1 / 60
    let t = 0
    while (b.value === 0 && t < 10) {
      b.step(dt)
      t += dt
    }
    expect(t).toBeGreaterThan(4.99)
    expect(t).toBeLessThan(5.1)
    let closing = 0
    while (b.value < 1) {
      b.step(dt)
      closing += dt
    }
    expect(closing).toBeCloseTo(1 / 15, 1)
    let opening = 0
    while (b.value > 0) {
      b.step(dt)
      opening += dt
    }
    expect(opening).toBeCloseTo(1 / 12, 1)
  })

  it('takes a new emotion only with open eyes and blinks again 300 ms later', () => {
    const face = new Face(timers, () => 0)
    // Open for 3 s, then half-way closed.
    face.step(3)
    face.step(0.01)
    face.step(0.03)
    expect(face.blink.value).toBeGreaterThan(0.3)
    face.setEmotion('happy')
    expect(face.emotion).toBe('neutral') // still waiting for the eyes
    for (let i = 0; i < 10 && face.emotion !== 'happy'; i++) face.step(0.01)
    expect(face.emotion).toBe('happy')
    expect(face.blink.value).toBe(0)
    // No blink while stopped, whatever the time.
    face.step(10)
    expect(face.blink.value).toBe(0)
    vi.advanceTimersByTime(300)
    expect(face.blink.running).toBe(true)
  })

  it('blends towards the current emotion and scales all but neutral by 0.7', () => {
    const face = new Face(timers)
    face.setEmotion('sad')
    face.step(0.125) // half the way
    expect(face.weights.sad).toBeCloseTo(0.5)
    expect(face.weights.neutral).toBeCloseTo(0.5)
    expect(face.applied('sad')).toBeCloseTo(0.35)
    expect(face.applied('neutral')).toBeCloseTo(0.5)
    face.step(1) // a long frame lands at the goal, not past it
    expect(face.weights.sad).toBe(1)
    expect(face.weights.neutral).toBe(0)
  })

  it.each([
    ['an empty payload means neutral', 'sad', '', 'neutral'],
    ['an unknown name changes nothing', 'sad', 'bored', 'sad'],
  ])('%s', (_what, first, second, expected) => {
    const face = new Face(timers)
    face.setEmotion(first)
    face.setEmotion(second)
    expect(face.emotion).toBe(expected)
  })
})

describe('camera framing', () => {
  it.each([
    // box min, max, half width, window aspect → distance, eye height: head to feet in view
    [0, 1.6, 0, 1, 4.9907, 0.8],
    [0, 0.2, 0, 1, 1.2477, 0.1], // a tiny model is framed as 0.4 m
    [-0.1, 1.5, 0, 1, 4.9907, 0.7], // feet below the origin stay in view
    [0, 1.6, 0.3, 360 / 520, 4.9907, 0.8], // arms down: the height decides
    [0, 1.6, 0.8, 360 / 520, 7.2088, 0.8], // arms out in a narrow window: the hands decide
  ])('a box from %s to %s m, %s m to each side, aspect %s', (min, max, half, aspect, distance, y) => {
    const f = frameModel(min, max, half, aspect)
    expect(f.fov).toBe(20)
    expect(f.position[2]).toBeCloseTo(distance, 3)
    expect(f.position[1]).toBeCloseTo(y, 3)
    expect(f.target[1]).toBeCloseTo(y, 3)
  })
})

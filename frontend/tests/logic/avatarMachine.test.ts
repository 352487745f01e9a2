import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  AvatarStateMachine,
  clipEndFallbackMs,
  clipStartOffset,
  onDialogEvent,
  type ClipInfo,
  type PlayOptions,
} from '../../src/logic/avatarMachine'

const CATALOG: ClipInfo[] = [
  { name: 'idle1', type: 'idle' },
  { name: 'idle2', type: 'idle' },
  { name: 'talk1', type: 'speaking' },
  { name: 'talk2', type: 'speaking' },
  { name: 'listen', type: 'listening' },
  { name: 'ponder', type: 'thinking' },
  { name: 'wave', type: 'custom' },
  { name: 'bow', type: 'custom' },
  { name: 'spin', type: 'custom' },
]

// A player that records every start, plays every clip for 1 s, and refuses those in `broken`.
function setup(catalog: ClipInfo[] = CATALOG, broken: string[] = []) {
  const plays: Array<{ name: string } & PlayOptions> = []
  const stops: string[] = []
  const tries: string[] = []
  const m = new AvatarStateMachine(
    {
      play: (name, options) => {
        tries.push(name)
        if (broken.includes(name)) return false
        plays.push({ name, ...options })
        return true
      },
      stop: (name) => void stops.push(name),
      duration: () => 1,
    },
    { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    // Always the first candidate, so the choice among fresh clips is predictable.
    () => 0,
  )
  m.reset(catalog)
  const last = () => plays[plays.length - 1]!
  return { m, plays, stops, tries, last, names: () => plays.map((p) => p.name) }
}

describe('avatar state machine', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('starts on a looped idle clip and follows the dialog', () => {
    const { m, last } = setup()
    expect(m.current).toBe('idle')
    expect(last()).toMatchObject({ name: 'idle1', loop: true, fadeIn: 0.5, fadeOut: 0.5 })

    m.userStartedSpeaking()
    expect(m.current).toBe('listening')
    expect(last()).toMatchObject({ name: 'listen', loop: true }) // the only one of its type loops

    m.botStartedSpeaking()
    expect(m.current).toBe('speaking')
    expect(last()).toMatchObject({ name: 'talk1', loop: false })

    m.userStoppedSpeaking()
    m.botStoppedSpeaking()
    expect(m.current).toBe('idle')
    expect(m.previous).toBe('speaking')
  })

  it('leaves listening only after a user pause of 2 s', () => {
    const { m } = setup()
    m.userStartedSpeaking()
    m.userStoppedSpeaking()
    vi.advanceTimersByTime(1999)
    m.userStartedSpeaking() // speaks again: the pending stop is cancelled
    m.userStoppedSpeaking()
    vi.advanceTimersByTime(1999)
    expect(m.current).toBe('listening')
    vi.advanceTimersByTime(1)
    expect(m.current).toBe('idle')
  })

  it.each([
    ['a tool runs: thinking', () => {}, 'thinking', true],
    ['the bot started speaking meanwhile: speaking', (m: AvatarStateMachine) => m.botStartedSpeaking(), 'speaking', true],
  ])('after the user pause, %s', (_what, meanwhile, expected, tool) => {
    const { m } = setup()
    m.userStartedSpeaking()
    if (tool) m.toolCalling = true
    m.userStoppedSpeaking()
    meanwhile(m)
    vi.advanceTimersByTime(2000)
    expect(m.current).toBe(expected)
  })

  it('thinks while a tool runs, unless the bot speaks', () => {
    const { m } = setup()
    m.toolStarted()
    expect(m.current).toBe('thinking')
    m.botStartedSpeaking()
    m.toolStarted()
    expect(m.current).toBe('speaking')
    m.botStoppedSpeaking()
    expect(m.current).toBe('thinking')
    m.toolFinished()
    expect(m.current).toBe('idle')
  })

  it('follows a speaking clip with another one 50 ms after it ends, avoiding recent clips', () => {
    const { m, names } = setup()
    m.botStartedSpeaking()
    expect(names().at(-1)).toBe('talk1')
    m.clipEnded('talk1')
    vi.advanceTimersByTime(49)
    expect(names().at(-1)).toBe('talk1')
    vi.advanceTimersByTime(1)
    // talk1 is recent (one of two clips: the recent list keeps one), so talk2 comes.
    expect(names().at(-1)).toBe('talk2')
    expect(m.recent.get('speaking')).toEqual(['talk2'])
    // Without a mixer signal, the clip's length (1 s from 5 % in, 0.95 s) plus 50 ms ends it.
    vi.advanceTimersByTime(999)
    expect(names().at(-1)).toBe('talk2')
    vi.advanceTimersByTime(1 + 50)
    expect(names().at(-1)).toBe('talk1')
  })

  it('restores idle when a speaking clip ends after the bot stopped', () => {
    const { m, names } = setup()
    m.botStartedSpeaking()
    m.botSpeaking = false // the stop arrives as the clip ends
    m.clipEnded('talk1')
    vi.advanceTimersByTime(50)
    expect(m.current).toBe('idle')
    expect(names().at(-1)).toBe('idle2') // idle1 played last time
  })

  it('queues gestures: one behind the playing one, a newer one replacing it', () => {
    const { m, names, last } = setup()
    m.botStartedSpeaking()
    m.gesture('wave')
    expect(last()).toMatchObject({ name: 'wave', loop: false, fadeIn: 0.3, fadeOut: 0.3 })
    expect(m.current).toBe('motion')
    m.gesture('bow')
    m.gesture('spin')
    expect(m.pendingGesture).toBe('spin')
    m.botStoppedSpeaking() // refused while the gesture plays
    m.userStartedSpeaking()
    expect(m.current).toBe('motion')
    m.clipEnded('wave')
    expect(names().slice(-2)).toEqual(['wave', 'spin'])
    m.clipEnded('spin')
    // Restored from the flags: the user speaks.
    expect(m.current).toBe('listening')
    expect(names()).not.toContain('bow')
  })

  it('stops a gesture after 10 s and drops the pending one', () => {
    const plays: string[] = []
    const stops: Array<[string, number]> = []
    const m = new AvatarStateMachine(
      {
        play: (n) => (plays.push(n), true),
        stop: (n, f) => void stops.push([n, f]),
        duration: () => 60,
      },
      { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      () => 0,
    )
    m.reset(CATALOG)
    m.gesture('wave')
    m.gesture('bow')
    vi.advanceTimersByTime(9999)
    expect(stops).toEqual([])
    vi.advanceTimersByTime(1)
    expect(stops).toEqual([['wave', 0.5]])
    expect(m.gesturePlaying).toBe(false)
    expect(plays.at(-1)).toBe('idle2')
    expect(plays).not.toContain('bow')
  })

  it('skips gestures outside the catalog and never retries one that failed', () => {
    const { m, names, tries } = setup(CATALOG, ['wave'])
    m.gesture('moonwalk')
    m.gesture('wave')
    m.gesture('wave')
    // The idle clip goes on playing: nothing was started.
    expect(names()).toEqual(['idle1'])
    expect(tries.filter((n) => n === 'wave')).toHaveLength(1)
    expect(m.gesturePlaying).toBe(false)
  })

  it('falls back to idle when a type has no clip or its clip cannot play', () => {
    const noThinking = CATALOG.filter((c) => c.type !== 'thinking')
    const a = setup(noThinking)
    a.m.botStartedSpeaking()
    a.m.botSpeaking = false
    a.m.toolStarted()
    expect(a.m.current).toBe('idle')
    expect(a.last().name).toBe('idle2')

    const b = setup(CATALOG, ['listen'])
    b.m.userStartedSpeaking()
    expect(b.m.current).toBe('idle')
  })

  it('leaves the character still without any idle clip', () => {
    const { m, plays, stops } = setup(CATALOG.filter((c) => c.type !== 'idle'))
    expect(plays).toEqual([])
    m.userStartedSpeaking()
    m.userStoppedSpeaking()
    vi.advanceTimersByTime(2000)
    expect(plays.map((p) => p.name)).toEqual(['listen'])
    // The looping listening clip does not go on in place of an idle one.
    expect(stops).toEqual(['listen'])
    expect(m.current).toBe('idle')
  })

  it('plays idle clips in turn, keeping at most the number of clips less one as recent', () => {
    const idles: ClipInfo[] = ['a', 'b', 'c', 'd', 'e'].map((name) => ({ name, type: 'idle' }))
    const { m } = setup([...idles, { name: 'talk', type: 'speaking' }])
    for (let i = 0; i < 6; i++) {
      m.botStartedSpeaking()
      m.botStoppedSpeaking()
    }
    expect(m.recent.get('idle')!.length).toBe(3)
    const one = setup([{ name: 'solo', type: 'idle' }])
    expect(one.m.recent.get('idle')).toEqual([])
  })
})

describe('dialog events on the machine', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const ACTION = 'avatar:action'
  const STATE = 'assistant:state-changed'
  it.each<[string, Array<[string, unknown]>, { state: string; clip?: string; emotions?: string[] }]>([
    ['talk speaks, stop_talk stops', [[ACTION, 'talk'], [ACTION, 'stop_talk']], { state: 'idle' }],
    ['a user turn listens', [[STATE, 'user-speaking']], { state: 'listening' }],
    ['"thinking" thinks at once', [[STATE, 'user-speaking'], [STATE, 'thinking']], { state: 'thinking' }],
    [
      'speech after thinking ends the tool: no thinking after the answer',
      [[STATE, 'thinking'], [ACTION, 'talk'], [ACTION, 'stop_talk']],
      { state: 'idle' },
    ],
    ['"idle" stops the bot and resets the emotion', [[ACTION, 'talk'], [STATE, 'idle']], { state: 'idle', emotions: ['neutral'] }],
    ['an action goes through the action map', [[ACTION, 'greet']], { state: 'motion', clip: 'wave' }],
    ['an action named like a clip plays it', [[ACTION, 'bow']], { state: 'motion', clip: 'bow' }],
    ['an action outside the catalog does nothing', [[ACTION, 'dance']], { state: 'idle', clip: 'idle1' }],
    ['payloads of the wrong kind do nothing', [[ACTION, 42], [STATE, null]], { state: 'idle', clip: 'idle1' }],
  ])('%s', (_what, events, expected) => {
    const { m, last } = setup()
    const emotions: string[] = []
    for (const [event, payload] of events) onDialogEvent(m, (e) => emotions.push(e), { greet: 'wave' }, event, payload)
    expect(m.current).toBe(expected.state)
    if (expected.clip) expect(last().name).toBe(expected.clip)
    if (expected.emotions) expect(emotions).toEqual(expected.emotions)
  })

  it('"active" after a user turn leaves listening only after the pause', () => {
    const { m } = setup()
    onDialogEvent(m, () => {}, {}, STATE, 'user-speaking')
    onDialogEvent(m, () => {}, {}, STATE, 'active')
    vi.advanceTimersByTime(1999)
    expect(m.current).toBe('listening')
    vi.advanceTimersByTime(1)
    expect(m.current).toBe('idle')
  })
})

describe('clip timing', () => {
  it.each([
    // length s, start offset s, latest end ms
    [10, 0.1, 9950],
    [1, 0.05, 1000],
    [0.4, 0.02, 550],
    [0, 0, 550],
  ])('a clip of %s s starts at %s s and ends by %s ms', (length, offset, end) => {
    expect(clipStartOffset(length)).toBeCloseTo(offset)
    expect(clipEndFallbackMs(length)).toBeCloseTo(end)
  })
})

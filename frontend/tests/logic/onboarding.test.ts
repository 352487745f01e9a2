import { describe, expect, it, vi } from 'vitest'
import { ALL_STEPS, guideKeys, pollWhileVisible, shownSteps, stepProgress, suppressShortcuts, type Step } from '../../src/logic/onboarding'
import { keysLabel } from '../../src/logic/keys'

describe('first-run guide', () => {
  it('takes the default keys only for lists absent from the configuration', () => {
    expect(guideKeys(null)).toEqual({ dictate: ['fn'], translate: ['fn', 'left_shift'], assistant: ['fn', 'space'] })
    expect(guideKeys({ dictate_keys: ['right_option'], translate_keys: [] })).toEqual({
      dictate: ['right_option'],
      translate: [],
      assistant: ['fn', 'space'],
    })
    expect(keysLabel(guideKeys(null).translate, '', 'en')).toBe('Fn + Left Shift')
  })

  it.each([
    { translate: ['fn'], assistant: ['space'], missing: [] as Step[] },
    { translate: [], assistant: ['space'], missing: ['TRANSLATE_SHORTCUT', 'TRANSLATE_DEMO'] as Step[] },
    {
      translate: ['fn'],
      assistant: [],
      missing: ['ASSISTANT_SHORTCUT', 'ASSISTANT_DEMO', 'ASSISTANT_COMMAND'] as Step[],
    },
  ])('shows the steps of configured keys only (translate $translate, assistant $assistant)', ({ translate, assistant, missing }) => {
    const steps = shownSteps({ dictate: ['fn'], translate, assistant })
    expect(steps).toEqual(ALL_STEPS.filter((s) => !missing.includes(s)))
    expect(steps[0]).toBe('PERMISSIONS')
    expect(steps.at(-1)).toBe('COMPLETION')
  })

  it.each([
    { index: 0, count: 11, want: 0 },
    { index: 5, count: 11, want: 0.5 },
    { index: 10, count: 11, want: 1 },
    { index: 5, count: 6, want: 1 },
    { index: 0, count: 1, want: 1 },
  ])('step $index of $count shown is $want of the way', ({ index, count, want }) => {
    expect(stepProgress(index, count)).toBeCloseTo(want)
  })

  it('releases the shortcuts only on the steps where the user tries them', () => {
    const released = ALL_STEPS.filter((s) => !suppressShortcuts(s))
    expect(released).toEqual(['DICTATE_DEMO', 'TRANSLATE_DEMO', 'ASSISTANT_DEMO', 'ASSISTANT_COMMAND'])
  })
})

describe('the permission check while the guide is open', () => {
  // A document stand-in whose visibility the test turns, with the browser's own EventTarget.
  class Page extends EventTarget {
    visibilityState = 'visible'
    turn(state: 'visible' | 'hidden') {
      this.visibilityState = state
      this.dispatchEvent(new Event('visibilitychange'))
    }
  }

  it('asks once a second while visible, never while hidden, and at once when shown again', () => {
    vi.useFakeTimers()
    try {
      const page = new Page()
      let asks = 0
      const stop = pollWhileVisible(() => asks++, 1000, page)
      expect(asks).toBe(1)
      vi.advanceTimersByTime(3000)
      expect(asks).toBe(4)
      page.turn('hidden')
      vi.advanceTimersByTime(60_000)
      expect(asks).toBe(4)
      page.turn('visible')
      expect(asks).toBe(5)
      vi.advanceTimersByTime(1000)
      expect(asks).toBe(6)
      stop()
      page.turn('hidden')
      page.turn('visible')
      vi.advanceTimersByTime(5000)
      expect(asks).toBe(6)
    } finally {
      vi.useRealTimers()
    }
  })

  it('starts silent on a hidden page', () => {
    vi.useFakeTimers()
    try {
      const page = new Page()
      page.visibilityState = 'hidden'
      let asks = 0
      const stop = pollWhileVisible(() => asks++, 1000, page)
      vi.advanceTimersByTime(10_000)
      expect(asks).toBe(0)
      stop()
    } finally {
      vi.useRealTimers()
    }
  })
})

import { describe, expect, it } from 'vitest'
import { ALL_STEPS, guideKeys, shownSteps, stepProgress, suppressShortcuts, type Step } from '../../src/logic/onboarding'
import { keysLabel } from '../../src/logic/keys'

describe('first-run guide', () => {
  it('takes the default keys only for lists absent from the configuration', () => {
    expect(guideKeys(null)).toEqual({ dictate: ['fn'], translate: ['fn', 'left_shift'], assistant: ['fn', 'space'] })
    expect(guideKeys({ dictate_keys: ['right_option'], translate_keys: [] })).toEqual({
      dictate: ['right_option'],
      translate: [],
      assistant: ['fn', 'space'],
    })
    expect(keysLabel(guideKeys(null).translate)).toBe('Fn + Left Shift')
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

import { describe, expect, it } from 'vitest'
import { begin, failed, idle, progress, switched, type SwitchState } from '../../src/logic/assistantSwitch'

type Step = [(s: SwitchState, p: unknown) => SwitchState, unknown]

describe('role switch progress', () => {
  it.each<[string, Step[], Partial<SwitchState>]>([
    ['progress of the role being switched to', [[progress, { id: 'bolt', progress: 0.4567 }]], { target: 'bolt', percent: 45 }],
    ["another role's progress is ignored", [[progress, { id: 'aria', progress: 0.9 }]], { percent: null }],
    [
      'a late smaller value never moves the bar back',
      [
        [progress, { id: 'bolt', progress: 0.6 }],
        [progress, { id: 'bolt', progress: 0.2 }],
      ],
      { percent: 60 },
    ],
    ['a value out of range is capped', [[progress, { id: 'bolt', progress: 3 }]], { percent: 100 }],
    ['a malformed event changes nothing', [[progress, { id: 'bolt', progress: 'x' }]], { percent: null }],
    ['a download error ends the switch with its message', [[failed, { id: 'bolt', message: 'download x: HTTP 404' }]], { target: null, error: 'download x: HTTP 404' }],
    ["another role's error is ignored", [[failed, { id: 'aria', message: 'nope' }]], { target: 'bolt', error: '' }],
    ['a failed command (a plain text) ends it too', [[failed, 'No dialog config available']], { target: null, error: 'No dialog config available' }],
    ['the switched event ends it on the new role', [[progress, { id: 'bolt', progress: 0.5 }], [switched, { id: 'bolt' }]], { target: null, percent: null, switched: 'bolt' }],
  ])('%s', (_what, steps, expected) => {
    let s = begin(idle(), 'bolt')
    for (const [step, payload] of steps) s = step(s, payload)
    expect(s).toMatchObject(expected)
  })

  it('ignores progress when no switch runs', () => {
    expect(progress(idle(), { id: 'bolt', progress: 0.5 })).toEqual(idle())
  })
})

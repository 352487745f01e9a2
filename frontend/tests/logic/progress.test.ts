import { describe, expect, it } from 'vitest'
import { AVERAGE_KEY, nextAverage, progressPercent, readAverage } from '../../src/logic/progress'

describe('processing progress', () => {
  it.each([
    { elapsed: 0, average: 1000, want: 0 },
    { elapsed: 200, average: 1000, want: 98 * (1 - Math.exp(-1)) },
    { elapsed: 1000, average: 1000, want: 98 * (1 - Math.exp(-5)) },
    { elapsed: 2000, average: 1000, want: 98.5 },
    { elapsed: 4000, average: 2000, want: 98.5 },
    { elapsed: 5000, average: 1000, want: 99.5 },
    { elapsed: 60000, average: 1000, want: 99.5 },
  ])('$elapsed ms of an average $average ms shows $want %', ({ elapsed, average, want }) => {
    expect(progressPercent(elapsed, average)).toBeCloseTo(want, 6)
  })

  it('never goes backwards as time passes', () => {
    let last = -1
    for (let ms = 0; ms <= 6000; ms += 25) {
      const p = progressPercent(ms, 1000)
      expect(p).toBeGreaterThanOrEqual(last)
      last = p
    }
  })

  it.each([
    { average: 1000, measured: 500, want: 700 }, // faster: weight 0.6
    { average: 1000, measured: 2000, want: 1300 }, // slower: weight 0.3
    { average: 1000, measured: 1000, want: 1000 },
    { average: 1000, measured: 333, want: 600 }, // 599.8 rounds to whole ms
  ])('average $average ms after $measured ms becomes $want ms', ({ average, measured, want }) => {
    expect(nextAverage(average, measured)).toBe(want)
  })

  it.each([
    { stored: null, want: 1000 },
    { stored: '1500', want: 1500 },
    { stored: 'abc', want: 1000 },
    { stored: '-20', want: 1000 },
    { stored: '0', want: 1000 },
  ])('stored average $stored reads as $want', ({ stored, want }) => {
    const store = new Map<string, string>()
    if (stored !== null) store.set(AVERAGE_KEY, stored)
    expect(readAverage({ getItem: (k) => store.get(k) ?? null, setItem: () => {} })).toBe(want)
  })
})

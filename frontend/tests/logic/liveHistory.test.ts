import { describe, expect, it } from 'vitest'
import { coalesced } from '../../src/logic/liveHistory'

describe('history refreshes', () => {
  it('calls that arrive during a run fold into one further run, and nothing is lost', async () => {
    let runs = 0
    const releases: Array<() => void> = []
    const refresh = coalesced(
      () =>
        new Promise<void>((resolve) => {
          runs++
          releases.push(resolve)
        }),
    )
    const first = refresh()
    void refresh()
    void refresh()
    expect(runs).toBe(1)
    releases.shift()?.()
    await new Promise((r) => setTimeout(r, 0))
    expect(runs).toBe(2) // the two calls during the first run gave one more
    releases.shift()?.()
    await first
    await new Promise((r) => setTimeout(r, 0))
    expect(runs).toBe(2)
    void refresh()
    expect(runs).toBe(3) // idle again: a new call runs at once
    releases.shift()?.()
  })

  it('a failed run does not stop later ones', async () => {
    let runs = 0
    const refresh = coalesced(async () => {
      runs++
      if (runs === 1) throw new Error('bridge closed')
    })
    await expect(refresh()).rejects.toThrow('bridge closed')
    await refresh()
    expect(runs).toBe(2)
  })
})

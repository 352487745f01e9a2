// The page's window table must name the same windows, routes and titles as the back-end's.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { windows } from '../../src/windows'

function backendWindows(): Array<{ label: string; route: string; title: string }> {
  const source = readFileSync(new URL('../../../app/context/window_table.cpp', import.meta.url), 'utf8')
  const out: Array<{ label: string; route: string; title: string }> = []
  const hub = /s\.label = "([^"]*)";\s*s\.route = "([^"]*)";\s*s\.title = "([^"]*)";/.exec(source)
  if (hub) out.push({ label: hub[1]!, route: hub[2]!, title: hub[3]! })
  for (const m of source.matchAll(/overlay\("([^"]+)", "([^"]+)", "([^"]*)"/g)) {
    out.push({ label: m[1]!, route: m[2]!, title: m[3]! })
  }
  return out
}

describe('window table', () => {
  it('matches the back-end table', () => {
    const backend = backendWindows()
    expect(backend.length).toBe(8)
    const page = windows.map((w) => ({
      label: w.label,
      // The back-end gives the page address; the hub's is "/" itself.
      route: w.route === '/' ? '/' : `/#${w.route}`,
      title: w.title,
    }))
    expect(page.sort((a, b) => a.label.localeCompare(b.label))).toEqual(
      backend.sort((a, b) => a.label.localeCompare(b.label)),
    )
  })
})

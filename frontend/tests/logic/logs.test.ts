import { describe, expect, it } from 'vitest'
import { logLevel } from '../../src/logic/logs'

describe('log line colours', () => {
  it.each([
    { line: '2026-01-01 10:00:00 ERROR [net] refused', want: 'error' },
    { line: '2026-01-01 10:00:00 WARN [net] slow', want: 'warn' },
    { line: '2026-01-01 10:00:00 DEBUG [net] sent', want: 'debug' },
    { line: '2026-01-01 10:00:00 INFO [net] ERRORS counted', want: '' },
    { line: 'ERROR at the start has no space before it', want: '' },
  ])('$line', ({ line, want }) => {
    expect(logLevel(line)).toBe(want)
  })
})

import { afterAll, describe, expect, it } from 'vitest'
import { dayRange, fillDays, lastDaysRange, todayRange, yesterdayRange, monthWeeks } from '../../src/logic/dates'

// A zone with daylight saving, so that 23- and 25-hour days show up; set before the case
// tables below are built.
const savedTz = process.env.TZ
process.env.TZ = 'Europe/Berlin'

describe('date ranges', () => {
  afterAll(() => {
    process.env.TZ = savedTz
  })

  const local = (y: number, m: number, d: number, h = 0, min = 0, s = 0) => new Date(y, m - 1, d, h, min, s).getTime() / 1000

  it('today runs from midnight to now', () => {
    const now = new Date(2026, 5, 10, 14, 30, 15)
    expect(todayRange(now)).toEqual({ from: local(2026, 6, 10), to: local(2026, 6, 10, 14, 30, 15) })
  })

  it.each([
    { now: new Date(2026, 5, 10, 14, 30), from: local(2026, 6, 9), hours: 24 },
    { now: new Date(2026, 0, 1, 0, 0, 5), from: local(2025, 12, 31), hours: 24 },
    { now: new Date(2026, 2, 30, 9), from: local(2026, 3, 29), hours: 23 }, // clocks went forward
    { now: new Date(2026, 9, 26, 9), from: local(2026, 10, 25), hours: 25 }, // clocks went back
  ])('yesterday before $now is a whole calendar day of $hours h', ({ now, from, hours }) => {
    const r = yesterdayRange(now)
    expect(r.from).toBe(from)
    expect(r.to - r.from + 1).toBe(hours * 3600)
    expect(r.to + 1).toBe(todayRange(now).from)
  })

  it('the last 7 days start six midnights back', () => {
    expect(lastDaysRange(new Date(2026, 5, 10, 12), 7).from).toBe(local(2026, 6, 4))
  })

  it.each([
    { from: '2026-06-01', to: '2026-06-02', want: { from: local(2026, 6, 1), to: local(2026, 6, 3) - 1 } },
    { from: '', to: '2026-06-02', want: { to: local(2026, 6, 3) - 1 } },
    { from: '2026-06-01', to: '', want: { from: local(2026, 6, 1) } },
    { from: '', to: '', want: {} },
    { from: '2026-02-30', to: '', want: { error: 'not a date: 2026-02-30' } },
    { from: 'yesterday', to: '', want: { error: 'not a date: yesterday' } },
    { from: '2026-06-03', to: '2026-06-02', want: { error: 'the start date lies after the end date' } },
  ])('days "$from" to "$to"', ({ from, to, want }) => {
    expect(dayRange(from, to)).toEqual(want)
  })

  it.each([
    // A range across the spring change keeps one entry per calendar day.
    { from: '2026-03-27', to: '2026-03-31', days: [{ date: '2026-03-29', count: 4 }], want: [0, 0, 4, 0, 0] },
    { from: '2026-06-01', to: '2026-06-01', days: [{ date: '2026-06-01', count: 2 }], want: [2] },
    // Counts outside the range are not drawn; a range the other way round keeps what came.
    { from: '2026-06-02', to: '2026-06-03', days: [{ date: '2026-06-01', count: 9 }], want: [0, 0] },
    { from: '2026-06-03', to: '2026-06-01', days: [{ date: '2026-06-01', count: 9 }], want: [9] },
  ])('per-day counts from $from to $to', ({ from, to, days, want }) => {
    const filled = fillDays(days, from, to)
    expect(filled.map((d) => d.count)).toEqual(want)
    if (want.length > 1 && from <= to) expect([filled[0]!.date, filled.at(-1)!.date]).toEqual([from, to])
  })
})

describe('a month page of the date field', () => {
  it.each([
    // [year, month from 0, first day shown, last day shown, weeks]
    [2024, 0, '2024-01-01', '2024-02-04', 5], // starts on a Monday
    [2023, 9, '2023-09-25', '2023-11-05', 6], // starts on a Sunday: six rows
    [2021, 1, '2021-02-01', '2021-02-28', 4], // 28 days from a Monday fill four rows exactly
    [2026, 11, '2026-11-30', '2027-01-03', 5], // the last row runs into the next year
  ])('%i-%i shows %s to %s in %i weeks of Monday to Sunday', (year, month, first, last, count) => {
    const weeks = monthWeeks(year, month)
    expect(weeks).toHaveLength(count)
    expect(weeks[0]?.[0]).toBe(first)
    expect(weeks.at(-1)?.[6]).toBe(last)
    const days = weeks.flat()
    expect(new Set(days).size).toBe(count * 7)
    for (const day of days) expect(new Date(`${day}T12:00`).getDay()).toBe((days.indexOf(day) + 1) % 7)
  })
})

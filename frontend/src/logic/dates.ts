// Date ranges as the history store takes them: Unix seconds, both ends inclusive.

export interface Range {
  from: number
  to: number
}

const seconds = (d: Date) => Math.floor(d.getTime() / 1000)

function midnight(d: Date): Date {
  const m = new Date(d)
  m.setHours(0, 0, 0, 0)
  return m
}

/** From today's midnight to now. */
export function todayRange(now: Date): Range {
  return { from: seconds(midnight(now)), to: seconds(now) }
}

/** Yesterday's midnight to one second before today's (a calendar day, so DST days work). */
export function yesterdayRange(now: Date): Range {
  const today = midnight(now)
  const yesterday = new Date(today)
  yesterday.setDate(today.getDate() - 1)
  return { from: seconds(midnight(yesterday)), to: seconds(today) - 1 }
}

/** The last `days` calendar days, today included. */
export function lastDaysRange(now: Date, days: number): Range {
  const start = midnight(now)
  start.setDate(start.getDate() - (days - 1))
  return { from: seconds(start), to: seconds(now) }
}

/** "YYYY-MM-DD" as a local date, or null when it is no real date. */
export function parseDay(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text)
  if (!m) return null
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])]
  const date = new Date(y, mo - 1, d)
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null
  return date
}

/** A range of whole days from two "YYYY-MM-DD" texts; an empty end leaves that side open. */
export function dayRange(fromText: string, toText: string): { from?: number; to?: number } | { error: string } {
  const out: { from?: number; to?: number } = {}
  if (fromText) {
    const d = parseDay(fromText)
    if (!d) return { error: `not a date: ${fromText}` }
    out.from = seconds(d)
  }
  if (toText) {
    const d = parseDay(toText)
    if (!d) return { error: `not a date: ${toText}` }
    const next = new Date(d)
    next.setDate(d.getDate() + 1)
    out.to = seconds(next) - 1
  }
  if (out.from !== undefined && out.to !== undefined && out.from > out.to) {
    return { error: 'the start date lies after the end date' }
  }
  return out
}

/** "YYYY-MM-DD" of a local date. */
export function formatDay(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

/**
 * The per-day counts over every calendar day from `fromDay` to `toDay` ("YYYY-MM-DD", both
 * included), days without dictations counted 0, so a chart's axis shows the whole range.
 */
export function fillDays<T extends { date: string; count: number }>(
  byDay: readonly T[],
  fromDay: string,
  toDay: string,
): Array<{ date: string; count: number }> {
  const first = parseDay(fromDay)
  const last = parseDay(toDay)
  if (!first || !last || first > last) return byDay.map((d) => ({ date: d.date, count: d.count }))
  const counts = new Map(byDay.map((d) => [d.date, d.count]))
  const out: Array<{ date: string; count: number }> = []
  for (const d = new Date(first); d <= last; d.setDate(d.getDate() + 1)) {
    const date = formatDay(d)
    out.push({ date, count: counts.get(date) ?? 0 })
  }
  return out
}

/**
 * The days a month page of a date picker shows: whole weeks from Monday to Sunday, the days of
 * the neighbouring months that fill the first and last week included ("YYYY-MM-DD" each).
 * `month` counts from 0.
 */
export function monthWeeks(year: number, month: number): string[][] {
  const first = new Date(year, month, 1)
  const start = new Date(first)
  start.setDate(1 - ((first.getDay() + 6) % 7))
  const weeks: string[][] = []
  const day = new Date(start)
  do {
    const week: string[] = []
    for (let i = 0; i < 7; i++) {
      week.push(formatDay(day))
      day.setDate(day.getDate() + 1)
    }
    weeks.push(week)
  } while (day.getMonth() === month && day.getFullYear() === year)
  return weeks
}

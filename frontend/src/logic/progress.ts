// Estimated progress of the processing step after speech ends, and the running average of how
// long that step takes, kept in the page's local storage.

export const AVERAGE_KEY = 'quorix_avg_processing_ms'
export const DEFAULT_AVERAGE_MS = 1000

/** Percent shown after `elapsedMs` of processing when it usually takes `averageMs`. */
export function progressPercent(elapsedMs: number, averageMs: number): number {
  const u = Math.max(0, elapsedMs) / averageMs
  if (u <= 1) return 98 * (1 - Math.exp(-5 * u))
  return Math.min(99.5, 98 + (u - 1) * 0.5)
}

/** The new average after one processing step that took `measuredMs`. */
export function nextAverage(averageMs: number, measuredMs: number): number {
  const a = measuredMs < averageMs ? 0.6 : 0.3
  return Math.round(a * measuredMs + (1 - a) * averageMs)
}

type Store = Pick<Storage, 'getItem' | 'setItem'>

/** The stored average; the default when absent or not a positive number. */
export function readAverage(store: Store | null): number {
  const text = store?.getItem(AVERAGE_KEY)
  if (text == null) return DEFAULT_AVERAGE_MS
  const value = Number(text)
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_AVERAGE_MS
}

export function writeAverage(store: Store | null, averageMs: number): void {
  store?.setItem(AVERAGE_KEY, String(averageMs))
}

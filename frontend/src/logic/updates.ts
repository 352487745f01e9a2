// The update dialog's reading of the back-end's answers.

export interface UpdateOffer {
  version: string
  body: string | null
  date: string | null
}

export interface DownloadedUpdate {
  version: string
  path: string
  bytes: number
}

/** Time limit of a check the user asked for. */
export const CHECK_LIMIT_MS = 15000

/** An `update-available` payload or a check's answer: null when nothing is offered. */
export function readOffer(value: unknown): UpdateOffer | null {
  if (!value || typeof value !== 'object') return null
  const { version, body, date } = value as Record<string, unknown>
  if (typeof version !== 'string' || !version) return null
  return {
    version,
    body: typeof body === 'string' && body ? body : null,
    date: typeof date === 'string' && date ? date : null,
  }
}

/** Whole percent of a download, or null while its size is unknown. */
export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null
  return Math.min(100, Math.floor((downloaded * 100) / total))
}

/** Bytes in a short readable form. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`
  return `${(n / (1024 * 1024)).toFixed(1)} MB`
}

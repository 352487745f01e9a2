// A role switch as the assistants view shows it: which role is being switched to, its download
// progress from the back-end's events, and how it ended.

export interface SwitchState {
  /** The role being switched to, while the switch runs. */
  target: string | null
  /** 0–100, whole numbers; null until the first progress event. */
  percent: number | null
  error: string
  /** The role the last finished switch ended on. */
  switched: string | null
}

export function idle(): SwitchState {
  return { target: null, percent: null, error: '', switched: null }
}

function idOf(payload: unknown): string | null {
  if (typeof payload !== 'object' || payload === null) return null
  const id = (payload as { id?: unknown }).id
  return typeof id === 'string' ? id : null
}

export function begin(_s: SwitchState, id: string): SwitchState {
  return { target: id, percent: null, error: '', switched: null }
}

/** "assistant:download-progress": {id, downloaded, total, progress 0–1}. */
export function progress(s: SwitchState, payload: unknown): SwitchState {
  if (s.target === null || idOf(payload) !== s.target) return s
  const p = (payload as { progress?: unknown }).progress
  if (typeof p !== 'number' || !Number.isFinite(p)) return s
  const percent = Math.floor(Math.min(1, Math.max(0, p)) * 100)
  // Events may cross; the bar never goes back.
  return { ...s, percent: Math.max(percent, s.percent ?? 0) }
}

/** "assistant:download-error": {id, message}; also a failed switch command. */
export function failed(s: SwitchState, payload: unknown): SwitchState {
  const id = idOf(payload)
  if (id !== null && id !== s.target) return s
  const message = (payload as { message?: unknown } | null)?.message
  return { ...s, target: null, percent: null, error: typeof message === 'string' ? message : String(payload) }
}

/** "assistant:switched": {id}, or the switch command's success. */
export function switched(s: SwitchState, payload: unknown): SwitchState {
  const id = idOf(payload)
  if (id === null) return s
  return { target: null, percent: null, error: '', switched: id }
}

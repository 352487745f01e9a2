// The application's eight windows, by label, with the route each one opens. The back-end holds
// the same table (label, page address "/#<route>" and title); a unit test compares the two.

export interface WindowEntry {
  label: string
  route: string
  title: string
}

export const windows: readonly WindowEntry[] = [
  { label: 'hub', route: '/', title: '' },
  { label: 'floating-bar', route: '/floating-bar', title: 'Quorix Status' },
  { label: 'card-window', route: '/card', title: 'Quorix Card' },
  { label: 'avatar-window', route: '/avatar', title: 'Quorix Avatar' },
  { label: 'meeting-mini', route: '/meetings/mini', title: 'Quorix Meeting Mini' },
  { label: 'meeting-highlight', route: '/meetings/highlight', title: 'Quorix Meeting Highlights' },
  { label: 'meeting-live-caption', route: '/meetings/live-caption', title: 'Quorix Live Caption' },
  { label: 'meeting-detect-tip', route: '/meetings/detect-tip', title: 'Quorix Meeting Detect' },
]

export function windowByLabel(label: string | null): WindowEntry | null {
  return windows.find((w) => w.label === label) ?? null
}

/**
 * The route of a window's first navigation. The small windows always open their own view,
 * whatever the address says, so a stale or hand-edited address cannot put the hub's views into
 * an overlay. The hub (and a page opened without a known label) follows its address.
 * @param hash the address's part from "#" on, "" when absent
 */
export function firstRoute(label: string | null, hash: string): string {
  const window = windowByLabel(label)
  if (window && window.label !== 'hub') return window.route
  const path = hash.startsWith('#') ? hash.slice(1) : hash
  return path.startsWith('/') ? path : '/'
}

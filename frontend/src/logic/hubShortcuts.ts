// The keys the tray names beside its items, as the hub's window takes them: Ctrl+, opens the
// settings and Ctrl+Q quits, as the tray's Settings and Quit items do.

export type HubShortcut = 'settings' | 'quit'

export interface KeyPress {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  shiftKey: boolean
  isComposing?: boolean
}

/** The tray item a key press in the hub stands for, or null. */
export function hubShortcut(e: KeyPress): HubShortcut | null {
  if (e.isComposing || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return null
  if (e.key === ',') return 'settings'
  if (e.key.toLowerCase() === 'q') return 'quit'
  return null
}

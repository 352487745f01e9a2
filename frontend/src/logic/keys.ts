// Shortcut key names: the configuration's names, their bits in a key mask and how they are shown.
import { lang, type Lang } from '@/i18n'

/** The hot-key name table: name and bit, in the back-end's order. */
export const KEY_BITS: ReadonlyArray<readonly [string, number]> = [
  ['left_option', 0x1],
  ['right_option', 0x2],
  ['left_command', 0x4],
  ['right_command', 0x8],
  ['left_control', 0x10],
  ['right_control', 0x20],
  ['fn', 0x40],
  ['left_shift', 0x80],
  ['space', 0x100],
  ['right_shift', 0x200],
  ['mouse_back', 0x400],
  ['mouse_forward', 0x800],
]

// How each key is shown, Chinese first: the names this desktop's keyboards carry (the
// configuration's "option" and "command" keys are Alt and Super here).
const LABELS: Record<string, [string, string]> = {
  fn: ['Fn', 'Fn'],
  left_option: ['左 Alt', 'Left Alt'],
  right_option: ['右 Alt', 'Right Alt'],
  left_command: ['左 Super', 'Left Super'],
  right_command: ['右 Super', 'Right Super'],
  left_control: ['左 Ctrl', 'Left Ctrl'],
  right_control: ['右 Ctrl', 'Right Ctrl'],
  left_shift: ['左 Shift', 'Left Shift'],
  right_shift: ['右 Shift', 'Right Shift'],
  space: ['空格', 'Space'],
  mouse_back: ['鼠标后退键', 'Mouse Back'],
  mouse_forward: ['鼠标前进键', 'Mouse Forward'],
}

/**
 * A key's name in the interface language; `fnKey` names the key that stands for fn where the
 * keyboard has none.
 */
export function keyLabel(name: string, fnKey = '', language: Lang = lang.value): string {
  if (name === 'fn' && fnKey) return `Fn (${fnKey})`
  const label = LABELS[name]
  return label ? label[language === 'zh' ? 0 : 1] : name
}

export function keysLabel(names: readonly string[], fnKey = '', language: Lang = lang.value): string {
  return names.map((n) => keyLabel(n, fnKey, language)).join(' + ')
}

/** The names of the keys whose bits are set in `mask`, in table order. */
export function maskToNames(mask: number): string[] {
  return KEY_BITS.filter(([, bit]) => (mask & bit) !== 0).map(([name]) => name)
}

function bitCount(mask: number): number {
  let n = 0
  for (let m = mask >>> 0; m; m &= m - 1) n++
  return n
}

/**
 * One shortcut recording: feed it every reported key mask; it keeps the mask with the most keys
 * and, once the keys are all released after one was pressed, gives the recorded names.
 */
export class ShortcutRecorder {
  private best = 0

  /** The recorded names when the recording is complete, else null. */
  push(mask: number): string[] | null {
    if (!Number.isInteger(mask) || mask < 0) return null
    if (mask === 0) return this.best === 0 ? null : maskToNames(this.best)
    if (bitCount(mask) > bitCount(this.best)) this.best = mask
    return null
  }

  get pressed(): string[] {
    return maskToNames(this.best)
  }
}

/**
 * Where the session's desktop shows Quorix no keys and has no shortcut portal, its own key
 * binding runs these commands for the shortcut of `slot` (a configuration key); null for the
 * shortcuts no command stands for.
 */
export function commandLineBinding(slot: string): { press: string; release: string } | null {
  if (slot === 'dictate_keys') return { press: 'quorix --shortcut press', release: 'quorix --shortcut release' }
  if (slot === 'translate_keys')
    return { press: 'quorix --shortcut translate-press', release: 'quorix --shortcut translate-release' }
  return null
}

/** What the page says while a shortcut is recorded, from the diagnosis's `shortcut_source`. */
export type BindingNote =
  | { kind: 'command_line'; press: string; release: string }
  | { kind: 'portal_refuses'; key: 'fn' | 'mouse' }
  | null

export function bindingNote(source: string, slot: string, names: readonly string[] = []): BindingNote {
  if (source === 'command_line') {
    const commands = commandLineBinding(slot)
    return commands ? { kind: 'command_line', ...commands } : null
  }
  // The desktop's shortcut portal binds keyboard keys, and never fn.
  if (source === 'global_shortcuts_portal') {
    if (names.includes('fn')) return { kind: 'portal_refuses', key: 'fn' }
    if (names.some((n) => n.startsWith('mouse_'))) return { kind: 'portal_refuses', key: 'mouse' }
  }
  return null
}

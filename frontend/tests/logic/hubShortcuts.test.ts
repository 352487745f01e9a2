import { describe, expect, it } from 'vitest'
import { hubShortcut, type KeyPress } from '@/logic/hubShortcuts'

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
})

describe('hubShortcut', () => {
  it.each([
    ['Ctrl+,', press(',', { ctrlKey: true }), 'settings'],
    ['Ctrl+Q', press('q', { ctrlKey: true }), 'quit'],
    ['Ctrl+Q with Caps Lock on', press('Q', { ctrlKey: true }), 'quit'],
    ['a plain q typed in a field', press('q'), null],
    ['Ctrl+Shift+Q', press('Q', { ctrlKey: true, shiftKey: true }), null],
    ['Ctrl+Alt+Q', press('q', { ctrlKey: true, altKey: true }), null],
    ['Ctrl+Q while an input method composes', press('q', { ctrlKey: true, isComposing: true }), null],
    ['Ctrl+W', press('w', { ctrlKey: true }), null],
  ])('%s', (_name, e, want) => {
    expect(hubShortcut(e)).toBe(want)
  })
})

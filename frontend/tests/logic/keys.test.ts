import { describe, expect, it } from 'vitest'
import { ShortcutRecorder, bindingNote, keysLabel, maskToNames } from '../../src/logic/keys'

describe('shortcut keys', () => {
  it.each([
    { masks: [0x40, 0x40 | 0x80, 0x40, 0], want: ['fn', 'left_shift'] },
    { masks: [0x100, 0], want: ['space'] },
    // More keys win over a later mask with fewer, even with higher bits.
    { masks: [0x1 | 0x4, 0x200, 0], want: ['left_option', 'left_command'] },
    { masks: [0x400, 0], want: ['mouse_back'] },
  ])('masks $masks record $want', ({ masks, want }) => {
    const r = new ShortcutRecorder()
    const results = masks.map((m) => r.push(m))
    expect(results.slice(0, -1).every((x) => x === null)).toBe(true)
    expect(results.at(-1)).toEqual(want)
  })

  it('a release before any key was pressed records nothing', () => {
    const r = new ShortcutRecorder()
    expect(r.push(0)).toBeNull()
    expect(r.push(-1)).toBeNull()
    expect(r.push(0x40)).toBeNull()
    expect(r.push(0)).toEqual(['fn'])
  })

  it.each([
    // names, fn stand-in, language → label
    [['fn', 'space'], '', 'en', 'Fn + Space'],
    [['fn', 'space'], '', 'zh', 'Fn + 空格'],
    // The keys are named as this desktop's keyboards carry them.
    [['right_command', 'left_control', 'left_option'], '', 'en', 'Right Super + Left Ctrl + Left Alt'],
    [['right_command', 'left_control', 'left_option'], '', 'zh', '右 Super + 左 Ctrl + 左 Alt'],
    [[], '', 'en', ''],
    // The key standing in for fn on a PC keyboard is named beside it.
    [['fn', 'left_shift'], 'Menu', 'en', 'Fn (Menu) + Left Shift'],
    [['fn', 'left_shift'], 'Menu', 'zh', 'Fn (Menu) + 左 Shift'],
    [['mouse_back'], '', 'zh', '鼠标后退键'],
  ] as const)('shows %j (fn key "%s") in %s as "%s"', (names, fnKey, language, want) => {
    expect(keysLabel(names, fnKey, language)).toBe(want)
  })

  it('reads key masks in table order', () => {
    expect(maskToNames(0x80 | 0x200)).toEqual(['left_shift', 'right_shift'])
  })
})

describe('where a shortcut is bound', () => {
  it.each([
    { source: 'command_line', slot: 'dictate_keys', names: [], want: { kind: 'command_line', press: 'quorix --shortcut press', release: 'quorix --shortcut release' } },
    {
      source: 'command_line',
      slot: 'translate_keys',
      names: [],
      want: { kind: 'command_line', press: 'quorix --shortcut translate-press', release: 'quorix --shortcut translate-release' },
    },
    // No command stands for the assistant.
    { source: 'command_line', slot: 'assistant_keys', names: [], want: null },
    { source: 'global_shortcuts_portal', slot: 'dictate_keys', names: ['fn'], want: { kind: 'portal_refuses', key: 'fn' } },
    { source: 'global_shortcuts_portal', slot: 'dictate_keys', names: ['mouse_back'], want: { kind: 'portal_refuses', key: 'mouse' } },
    { source: 'global_shortcuts_portal', slot: 'dictate_keys', names: ['right_control'], want: null },
    // The X server's key listener takes every key.
    { source: 'key_listener', slot: 'dictate_keys', names: ['fn'], want: null },
    { source: '', slot: 'dictate_keys', names: [], want: null },
  ])('$source $slot $names', ({ source, slot, names, want }) => {
    expect(bindingNote(source, slot, names)).toEqual(want)
  })
})

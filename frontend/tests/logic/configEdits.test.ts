import { describe, expect, it } from 'vitest'
import { applyEdits } from '../../src/logic/configEdits'

describe('configuration edits', () => {
  const base = {
    primary_language: 'English',
    selected_mic: null,
    feedback: { start_sound: true, stop_sound: true },
    hotkey: { dictation: ['fn'] },
  }

  it.each([
    {
      name: 'another window changed a setting this page left alone',
      current: { ...base, primary_language: 'Deutsch' },
      edited: { ...base, selected_mic: 'USB' },
      want: { ...base, primary_language: 'Deutsch', selected_mic: 'USB' },
    },
    {
      name: 'two windows changed different keys of one section',
      current: { ...base, feedback: { start_sound: false, stop_sound: true } },
      edited: { ...base, feedback: { start_sound: true, stop_sound: false } },
      want: { ...base, feedback: { start_sound: false, stop_sound: false } },
    },
    {
      name: 'a list is one value',
      current: { ...base, hotkey: { dictation: ['fn'], translation: ['fn', 'left_shift'] } },
      edited: { ...base, hotkey: { dictation: ['ctrl', 'space'] } },
      want: { ...base, hotkey: { dictation: ['ctrl', 'space'], translation: ['fn', 'left_shift'] } },
    },
    {
      name: 'a key the page removed goes, one it added comes',
      current: { ...base, llm: { model: 'm' } },
      edited: { primary_language: 'English', feedback: base.feedback, hotkey: base.hotkey, extra: 1 },
      want: { primary_language: 'English', feedback: base.feedback, hotkey: base.hotkey, llm: { model: 'm' }, extra: 1 },
    },
    {
      name: 'the page changed the same key: the page wins',
      current: { ...base, primary_language: 'Deutsch' },
      edited: { ...base, primary_language: '日本語' },
      want: { ...base, primary_language: '日本語' },
    },
    {
      name: 'nothing changed on the page',
      current: { ...base, primary_language: 'Deutsch' },
      edited: base,
      want: { ...base, primary_language: 'Deutsch' },
    },
  ])('$name', ({ current, edited, want }) => {
    const before = JSON.stringify(current)
    expect(applyEdits(current, base, edited)).toEqual(want)
    expect(JSON.stringify(current)).toBe(before) // the configuration read is not changed in place
  })
})

import { afterEach, describe, expect, it } from 'vitest'
import { durationLabel, modeLabel, setLanguage } from '../../src/i18n'

describe('numbers and names as the interface shows them', () => {
  afterEach(() => setLanguage('简体中文'))

  // Short dictations add up to seconds; a rounding to whole minutes would show them as nothing.
  it.each([
    [0, '0 s', '0 秒'],
    [-5, '0 s', '0 秒'],
    [7000, '7 s', '7 秒'],
    [59_400, '59 s', '59 秒'],
    [59_600, '1 min', '1 分钟'],
    [90_000, '2 min', '2 分钟'],
    [3_600_000, '60 min', '60 分钟'],
  ])('%i ms spoken reads "%s" / "%s"', (ms, en, zh) => {
    setLanguage('English')
    expect(durationLabel(ms)).toBe(en)
    setLanguage('简体中文')
    expect(durationLabel(ms)).toBe(zh)
  })

  it('names the dictation modes and leaves an unknown one as stored', () => {
    setLanguage('English')
    expect(['transcript', 'translate', 'translation', 'assistant', 'polish'].map(modeLabel)).toEqual([
      'Dictation',
      'Translation',
      'Translation',
      'Assistant',
      'polish',
    ])
    setLanguage('简体中文')
    expect(modeLabel('transcript')).toBe('听写')
  })
})

import { afterEach, describe, expect, it } from 'vitest'
import { durationLabel, modeLabel, setLanguage } from '../../src/i18n'
import { permissionOptionText, toolStepText } from '../../src/bram/texts'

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

  // The chat stores the names it gives tool steps in one language; the view shows them in the
  // page's, and leaves the runtime's own titles alone.
  it.each([
    ['读取文件', 'Read a file'],
    ['网页访问', 'Open a web page'],
    ['调用工具', 'Tool call'],
    ['↳ 子任务工具', '↳ Sub-task tool'],
    ['↳ write_file', '↳ write_file'],
    ['Write weekly.txt', 'Write weekly.txt'],
    ['读取 notes.txt', '读取 notes.txt'],
  ])('the tool step stored as "%s" reads "%s" in English', (stored, shown) => {
    setLanguage('English')
    expect(toolStepText(stored)).toBe(shown)
    setLanguage('简体中文')
    expect(toolStepText(stored)).toBe(stored)
  })

  it('names the four permission answers by their kind, in either spelling, and others by their own name', () => {
    setLanguage('English')
    const option = (kind: string, name = '允许一次') => ({ id: kind, name, kind })
    expect(
      [option('allow_once'), option('AllowAlways'), option('RejectOnce'), option('reject_always'), option('maybe_later', 'Later')].map(
        permissionOptionText,
      ),
    ).toEqual(['Allow once', 'Always allow', 'Reject', 'Always reject', 'Later'])
    setLanguage('简体中文')
    expect(permissionOptionText(option('reject_once', 'Reject'))).toBe('拒绝')
  })
})

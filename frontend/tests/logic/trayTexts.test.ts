import { afterEach, describe, expect, it } from 'vitest'
import trayTexts from '../../src/texts/tray.json'
import { setLanguage, t } from '../../src/i18n'

// The back-end builds this table into the program for the tray menu; the pages read it through t().
describe('the tray menu texts', () => {
  afterEach(() => setLanguage('简体中文'))
  const entries = Object.entries(trayTexts) as Array<[string, string[]]>
  const marks = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

  it.each(entries)('%s: a Chinese and an English text with the same placeholders', (_key, value) => {
    expect(value).toHaveLength(2)
    const [zh, en] = value as [string, string]
    expect(zh).toMatch(/[\u4e00-\u9fff]/)
    expect(en).not.toMatch(/[\u4e00-\u9fff]/)
    expect(marks(zh)).toEqual(marks(en))
  })

  it('are part of the pages’ table', () => {
    setLanguage('English')
    expect(t('trayAutoDetect', { name: 'USB Mic' })).toBe('Auto-detect (USB Mic)')
    setLanguage('繁體中文')
    expect(t('trayQuit')).toBe('退出 Quorix')
  })
})

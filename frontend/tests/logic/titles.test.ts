import { afterEach, describe, expect, it } from 'vitest'
import { setLanguage } from '../../src/i18n'
import { pageTitle } from '../../src/logic/titles'
import type { RouteRecordRaw } from 'vue-router'
import { routes } from '../../src/router/index'

// The window title a desktop lists: every page has its own, in the interface's language.
describe('page titles', () => {
  afterEach(() => setLanguage('简体中文'))
  const flat = (list: RouteRecordRaw[]): RouteRecordRaw[] => list.flatMap((r) => [r, ...flat(r.children ?? [])])
  const named = flat(routes)
    .map((r) => String(r.name ?? ''))
    .filter((n) => n && n !== 'bridge-test')

  it.each(named)('%s has a title of its own in both languages', (name) => {
    setLanguage('English')
    const en = pageTitle(name)
    setLanguage('简体中文')
    const zh = pageTitle(name)
    expect(en).not.toBe('Quorix')
    expect(zh).not.toBe(en)
    expect(zh).toMatch(/[\u4e00-\u9fff]/)
    expect(en).not.toMatch(/[\u4e00-\u9fff]/)
  })

  it('the titles of the views tell them apart', () => {
    setLanguage('English')
    expect(new Set(named.map(pageTitle)).size).toBe(named.length)
    expect(pageTitle('home')).toBe('Home – Quorix')
    expect(pageTitle('floating-bar')).toBe('Quorix Status')
  })
})

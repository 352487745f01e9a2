import { describe, expect, it } from 'vitest'
import { languageFaults } from '../../e2e/view_checks.mjs'

// The walks' text rules: what each must catch, and what it must let through.
describe('the walks catch texts a view must not show', () => {
  it.each([
    ['update feed answered HTTP 404', 'en'],
    ['parse agent detail: missing field `agent` at line 1 column 261', 'en'],
    ['No dialog config available', 'en'],
    ['TypeError: x is undefined', 'en'],
    ['Type a task for Bram…', 'en'],
    ['Pelion runtime', 'en'],
    ['保存', 'en'],
    ['Save', 'zh'],
    ['下载失败：HTTP 404', 'zh'],
    ['recording_mode', 'en'],
  ])('%s (%s)', (text, lang) => {
    expect(languageFaults([text], lang)).not.toEqual([])
  })

  it.each([
    ['The service does not have what was asked for. Try again later.', 'en'],
    ['服务上找不到所需的内容。请稍后再试。', 'zh'],
    ['Quorix', 'zh'],
    ['使用 Google 登录', 'zh'],
    ['Type a task for the agent…', 'en'],
  ])('lets %s (%s) through', (text, lang) => {
    expect(languageFaults([text], lang)).toEqual([])
  })
})

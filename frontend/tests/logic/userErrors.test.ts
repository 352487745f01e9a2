import { afterEach, describe, expect, it } from 'vitest'
import { classSentence, errorClass, reportError, setErrorLog, userErrorText, type ErrorClass } from '../../src/logic/userErrors'

const CJK = /[\u3400-\u9fff]/

// Technical texts as they reach the views: back-end command errors, fetch failures, parser
// complaints, and what each of them is.
const CASES: Array<[string | Error, ErrorClass]> = [
  ['No dialog config available', 'signedOut'],
  ['未登录，无法上传录音', 'signedOut'],
  [new Error('profile HTTP 401'), 'expired'],
  ['config error: remote ASR endpoint is missing', 'serviceConfig'],
  ['update feed answered HTTP 404', 'notFound'],
  ['Installing failed: download weekly-report v1.2.0: HTTP 404 Not Found', 'notFound'],
  [new Error('meetings HTTP 502'), 'server'],
  ['请求超时（30s）：upload', 'timeout'],
  [new TypeError('Failed to fetch'), 'network'],
  ['parse agent detail: missing field `agent` at line 1 column 261', 'badAnswer'],
  ['the update signature does not verify', 'integrity'],
  ['write history.db: No space left on device', 'storage'],
  ['no input device: microphone unavailable', 'microphone'],
  ['已取消安装', 'cancelled'],
  ['frobnicator state 0x3 in quux_loop', 'unknown'],
]

describe('error sentences', () => {
  it.each(CASES)('%s is shown as its class in both languages, never as itself', (error, name) => {
    expect(errorClass(error instanceof Error ? error.message : error)).toBe(name)
    const raw = error instanceof Error ? error.message : error
    for (const lang of ['zh', 'en'] as const) {
      const shown = userErrorText(error, lang)
      expect(shown).toBe(classSentence(name, lang))
      expect(shown).not.toContain(raw)
      expect(CJK.test(shown)).toBe(lang === 'zh')
      // One short sentence.
      expect(shown.length).toBeLessThan(lang === 'zh' ? 40 : 100)
    }
  })

  it('keeps a known message of our own, in the page language', () => {
    expect(userErrorText('这是文件夹，无法预览', 'en')).toBe('This is a folder, which cannot be previewed')
    expect(userErrorText('这是文件夹，无法预览', 'zh')).toBe('这是文件夹，无法预览')
  })

  it('gives every class a sentence of its own in each language', () => {
    const names = [...new Set(CASES.map(([, n]) => n))]
    for (const lang of ['zh', 'en'] as const) {
      const sentences = names.map((n) => classSentence(n, lang))
      expect(new Set(sentences).size).toBe(names.length)
    }
  })
})

describe('reportError', () => {
  afterEach(() => setErrorLog((t) => console.warn(t)))

  it('logs the technical text and shows the sentence', () => {
    const logged: string[] = []
    setErrorLog((t) => logged.push(t))
    expect(reportError(new Error('update feed answered HTTP 404'), 'en', 'updates')).toBe(classSentence('notFound', 'en'))
    expect(logged).toEqual(['updates: update feed answered HTTP 404'])
  })

  it('still shows the sentence when the log fails', () => {
    setErrorLog(() => {
      throw new Error('log gone')
    })
    expect(reportError('strange', 'zh', 'x')).toBe(classSentence('unknown', 'zh'))
  })
})

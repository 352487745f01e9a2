// What a view says when something fails: one short sentence in the interface language, saying
// what went wrong and what the user can do. The technical text (an HTTP status, a parser's
// complaint, a back-end message) is for the log, never for the screen.
import { knownMessage, isKnownMessage } from './knownMessages'

type Lang = 'zh' | 'en'

export type ErrorClass =
  | 'signedOut'
  | 'expired'
  | 'serviceConfig'
  | 'notFound'
  | 'server'
  | 'network'
  | 'timeout'
  | 'badAnswer'
  | 'integrity'
  | 'storage'
  | 'microphone'
  | 'cancelled'
  | 'unknown'

// First match wins: the more particular classes come before the wider ones.
const CLASSES: Array<[ErrorClass, RegExp]> = [
  ['cancelled', /cancell?ed|已取消/i],
  ['signedOut', /no dialog config|not signed in|please log ?in|sign in first|未登录|请登录|no (auth|session|token)/i],
  ['expired', /\b(HTTP|status)\s*40[13]\b|unauthori[sz]ed|forbidden|token (expired|invalid)/i],
  ['serviceConfig', /config error|endpoint is missing|remote config|service config|未就绪/i],
  ['notFound', /\b(HTTP|status)\s*404\b|\bnot found\b/i],
  ['server', /\b(HTTP|status)\s*5\d\d\b/i],
  ['timeout', /timed? ?out|timeout|超时/i],
  ['network', /network|failed to fetch|fetch failed|connection (refused|reset|closed)|ECONN|unreachable|could not resolve|dns|load failed/i],
  ['badAnswer', /\bparse\b|missing field|invalid (json|type)|unexpected (token|end)|not valid json|expected value/i],
  ['integrity', /signature|checksum|digest mismatch|corrupt/i],
  ['storage', /no space|ENOSPC|disk full|read-only file system|permission denied|EACCES/i],
  ['microphone', /microphone|audio (device|input)|no input device|capture device|麦克风/i],
]

const SENTENCES: Record<ErrorClass, readonly [string, string]> = {
  signedOut: ['需要先登录。请在“账户”中登录后重试。', 'You need to be signed in. Sign in under Account, then try again.'],
  expired: ['登录已过期。请重新登录后重试。', 'Your sign-in has expired. Sign in again, then try again.'],
  serviceConfig: ['服务的设置还没有载入。请检查网络，或重新登录后再试。', 'The service settings are not loaded yet. Check the network, or sign in again, then try again.'],
  notFound: ['服务上找不到所需的内容。请稍后再试。', 'The service does not have what was asked for. Try again later.'],
  server: ['服务暂时出现问题。请稍后再试。', 'The service has a problem right now. Try again in a moment.'],
  network: ['无法连接服务。请检查网络后重试。', 'The service could not be reached. Check the network and try again.'],
  timeout: ['服务响应太慢。请稍后重试。', 'The service took too long to answer. Try again.'],
  badAnswer: ['服务的回复无法读取。请重试，或更新 Quorix。', 'The answer from the service could not be read. Try again, or update Quorix.'],
  integrity: ['下载的文件已损坏或来源不可信，未被使用。请稍后重试。', 'The downloaded file is damaged or not genuine, so it was not used. Try again later.'],
  storage: ['无法保存文件。请检查磁盘空间和权限。', 'A file could not be saved. Check the free disk space and permissions.'],
  microphone: ['无法使用麦克风。请在设置中检查麦克风。', 'The microphone could not be used. Check it in Settings.'],
  cancelled: ['已取消。', 'Cancelled.'],
  unknown: ['出了点问题。请重试；如果一再出现，请查看“关于”中的日志。', 'Something went wrong. Try again, and if it keeps happening, see the log under About.'],
}

export function technicalText(e: unknown): string {
  if (e instanceof Error) return e.message
  if (typeof e === 'string') return e
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message
  return String(e)
}

export function errorClass(text: string): ErrorClass {
  for (const [name, pattern] of CLASSES) if (pattern.test(text)) return name
  return 'unknown'
}

/** The sentence of a class in `lang`. */
export function classSentence(name: ErrorClass, lang: Lang): string {
  return SENTENCES[name][lang === 'zh' ? 0 : 1]
}

/**
 * The user's sentence for `e`. Messages of our own (the stored ones in Chinese that the
 * agent workspace and the meetings keep) already say what failed and are shown in the page's
 * language; every other text is put into its class, and one that fits none gets the generic
 * sentence.
 */
export function userErrorText(e: unknown, lang: Lang): string {
  const text = technicalText(e).trim()
  const name = errorClass(text)
  if (name !== 'unknown') return classSentence(name, lang)
  if (isKnownMessage(text)) return knownMessage(text, lang)
  return classSentence('unknown', lang)
}

type LogSink = (technical: string) => void
let sink: LogSink = (technical) => console.warn(technical)

/** Where the technical texts go; the app hands them to the back-end's log. */
export function setErrorLog(next: LogSink): void {
  sink = next
}

/** The sentence for `e`, with its technical text written to the log under `where`. */
export function reportError(e: unknown, lang: Lang, where: string): string {
  const technical = technicalText(e)
  try {
    sink(`${where}: ${technical}`)
  } catch {
    // The log is best effort: a failing log must not hide the sentence.
  }
  return userErrorText(e, lang)
}

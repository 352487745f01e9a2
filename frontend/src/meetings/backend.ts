// The page's own requests to the backend service and to cloud storage: bearer token obtained
// fresh first, every request under a time limit.
import { invoke } from '@/bridge/index.js'
import { keeper } from '@/session'
import { STALL_CHECK_MS, StallWatch } from '@/logic/meetingRecorder'

const DEFAULT_LIMIT_MS = 30_000

let host: Promise<string> | null = null

/**
 * The backend host, as the back-end uses it. Never taken from the page's storage: a program that
 * once held the bridge's port could have written there, and would receive the bearer token.
 */
export function backendHost(): Promise<string> {
  host ??= (invoke('get_api_base_url') as Promise<unknown>)
    .then((url) => {
      if (typeof url !== 'string' || !/^https?:\/\//.test(url)) throw new Error('no backend address')
      return url.replace(/\/+$/, '')
    })
    .catch((e) => {
      // The next request asks again.
      host = null
      throw e
    })
  return host
}

/** The signed-in user's access token, refreshed when it runs out within a minute; null signed out. */
export async function accessToken(): Promise<string | null> {
  try {
    await keeper.ensureFresh()
  } catch (e) {
    console.warn(`token refresh failed: ${String(e)}`)
  }
  return keeper.tokens?.access_token ?? null
}

export interface BackendAnswer {
  status: number
  ok: boolean
  body: unknown
}

/** One JSON request to the backend with a bearer token; fails with "请求超时（{}s）：{}" past the limit. */
export async function backendRequest(
  method: string,
  path: string,
  options: { body?: unknown; limitMs?: number; token?: string | null } = {},
): Promise<BackendAnswer> {
  const token = options.token === undefined ? await accessToken() : options.token
  if (!token) throw new Error('未登录')
  const url = (await backendHost()) + path
  const limitMs = options.limitMs ?? DEFAULT_LIMIT_MS
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), limitMs)
  try {
    const headers: Record<string, string> = { authorization: `Bearer ${token}` }
    if (options.body !== undefined) headers['content-type'] = 'application/json'
    const res = await fetch(url, {
      method,
      headers,
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
      signal: abort.signal,
    })
    const text = await res.text()
    let body: unknown = null
    try {
      body = text ? JSON.parse(text) : null
    } catch {
      body = text
    }
    return { status: res.status, ok: res.status >= 200 && res.status < 300, body }
  } catch (e) {
    if (abort.signal.aborted) throw new Error(`请求超时（${Math.round(limitMs / 1000)}s）：${url}`, { cause: e })
    throw e
  } finally {
    clearTimeout(timer)
  }
}

/** The `url` field of an answer, or an error naming the request. */
export function urlOf(answer: BackendAnswer, what: string): string {
  if (!answer.ok) throw new Error(`${what} HTTP ${answer.status}`)
  const url = (answer.body as { url?: unknown } | null)?.url
  if (typeof url !== 'string' || !url) throw new Error(`${what}: answer without url`)
  return url
}

/**
 * PUT of the bytes to a presigned storage address, with progress (0 to 1). Fails when no
 * progress was seen for 30 s, on a status outside 2xx and on a network failure.
 */
export function storagePut(url: string, bytes: Blob, contentType: string, onProgress: (fraction: number) => void): Promise<void> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    const watch = new StallWatch(Date.now())
    let done = false
    const finish = (error: string | null) => {
      if (done) return
      done = true
      clearInterval(check)
      if (error) reject(new Error(error))
      else resolve()
    }
    const check = setInterval(() => {
      if (watch.stalled(Date.now())) {
        finish('存储上传停滞超时（30s 无进展）')
        xhr.abort()
      }
    }, STALL_CHECK_MS)
    xhr.upload.onprogress = (e) => {
      watch.progress(e.loaded, Date.now())
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total)
    }
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress(1)
        finish(null)
      } else finish(`存储 PUT HTTP ${xhr.status}`)
    }
    xhr.onerror = () => finish('存储 PUT 网络错误（可能 CORS 或连接失败）')
    xhr.onabort = () => finish('存储 PUT 网络错误（可能 CORS 或连接失败）')
    xhr.open('PUT', url)
    xhr.setRequestHeader('content-type', contentType)
    xhr.send(bytes)
  })
}

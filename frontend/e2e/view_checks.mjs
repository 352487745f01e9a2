// What every view must get right, whichever engine shows it: texts in the interface language,
// no raw step ids or configuration keys, no technical error text, no internal code names, and a
// visible focus ring on each control the keyboard reaches. The text checks take a page that
// answers `evaluate` (either engine's walk); the focus-ring walk also needs `keyboard.press`.

export const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/
// Words an interface in Chinese still writes in Latin letters: names and formats.
export const LATIN_NAMES = /^(Quorix|Markdown|AI|Apple|Google|Fn|Menu|Zoom|Microsoft|Teams|Cisco|Webex|Chrome|Meet|Lark|URL|ID)$/
// A raw step id (PERMISSIONS, DICTATE_DEMO) or a configuration key (recording_mode).
export const RAW_ID = /\b([A-Z]{2,}_[A-Z_]+|PERMISSIONS|PRIVACY|COMPLETION|[a-z]+_[a-z_]+)\b/
// What a failure's technical text looks like: a status, a parser's position, an exception's
// name, a missing value written out, a system error code.
export const RAW_ERROR =
  /\bHTTP\s?\d{3}\b|\b[1-5]\d\d (Not Found|Bad Request|Unauthorized|Forbidden|Internal Server Error)\b|missing field|at line \d+ column \d+|\b(Type|Reference|Syntax|Range)?Error:|\bundefined\b|\bnull\b|\[object Object\]|\bE[A-Z]{4,}\b|No dialog config|\bparse\b|\bcode=|\bstack trace\b/
// The names the code uses for its parts, which the user never meets.
export const INTERNAL_NAME = /\b(Bram|Pelion|sub-?agent|pemu|remote[_ ]config|file_asr|webview|ipc)\b/i

/**
 * Runs in the page: its visible texts (text runs, placeholders, titles, button labels), leaving
 * out what matches `skipSelector` (the user's stored data, key names and language names).
 * Self-contained, so that either engine can send it to the page.
 */
export function collectVisibleTexts(skipSelector) {
  const out = []
  const hidden = (el) => {
    if (skipSelector && el.closest(skipSelector)) return true
    if (el.closest('kbd, code, script, style, svg, canvas')) return true
    const s = getComputedStyle(el)
    return s.display === 'none' || s.visibility === 'hidden' || el.getClientRects().length === 0
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.replace(/\s+/g, ' ').trim()
    if (text && n.parentElement && !hidden(n.parentElement)) out.push(text)
  }
  for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
    if (hidden(el)) continue
    for (const a of ['placeholder', 'title', 'aria-label']) {
      const v = el.getAttribute(a)?.trim()
      if (v) out.push(v)
    }
  }
  for (const el of document.querySelectorAll('option')) {
    const select = el.closest('select')
    if (select && !hidden(select) && el.textContent.trim()) out.push(el.textContent.trim())
  }
  out.push(document.title)
  return out
}

/** The same, read from a page that answers `evaluate` (a Playwright page or the WebKit driver's). */
export function visibleTexts(page, skip) {
  return page.evaluate(collectVisibleTexts, skip)
}

/** Each text that breaks one of the rules, with what it breaks. */
export function languageFaults(texts, lang) {
  const faults = []
  for (const text of texts) {
    if (lang === 'en' && CJK.test(text)) faults.push(`Chinese in English: "${text}"`)
    if (lang === 'zh' && !CJK.test(text) && /[A-Za-z]{2,}/.test(text)) {
      const words = text.replace(/[\d\s.,:;!?()[\]%+/×·–—…-]+/g, ' ').trim()
      if (words && !LATIN_NAMES.test(words) && !words.split(/\s+/).every((w) => LATIN_NAMES.test(w)))
        faults.push(`English in Chinese: "${text}"`)
    }
    const raw = RAW_ID.exec(text)
    if (raw) faults.push(`raw id "${raw[1]}" in "${text}"`)
    const error = RAW_ERROR.exec(text)
    if (error) faults.push(`raw error text "${error[0]}" in "${text}"`)
    const name = INTERNAL_NAME.exec(text)
    if (name) faults.push(`internal name "${name[0]}" in "${text}"`)
  }
  return faults
}

/**
 * Tabs through the page (at most `limit` stops, until the focus comes round again) and names
 * each control that shows no focus ring: neither an outline nor a ring drawn by a shadow.
 */
export async function focusRingFaults(page, limit = 60) {
  await page.evaluate(() => {
    document.activeElement?.blur?.()
    window.focus()
  })
  const faults = []
  const seen = new Set()
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab')
    const stop = await page.evaluate(() => {
      const el = document.activeElement
      if (!el || el === document.body) return null
      const s = getComputedStyle(el)
      const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0
      const shadow = s.boxShadow && s.boxShadow !== 'none'
      const name = `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ''} "${(el.textContent || el.getAttribute('aria-label') || el.getAttribute('placeholder') || '').trim().slice(0, 30)}"`
      // A key that tells the same element again when the focus wraps.
      if (!el.dataset.focusWalk) el.dataset.focusWalk = String(Math.random())
      return { key: el.dataset.focusWalk, name, ring: outline || shadow }
    })
    if (!stop) continue
    if (seen.has(stop.key)) break
    seen.add(stop.key)
    if (!stop.ring) faults.push(`no focus ring on ${stop.name}`)
  }
  return { faults, stops: seen.size }
}

// The user's data as stored: texts of dictations, terms, names, meetings, log lines, devices.
export const STORED = [
  '[data-testid=latest]', '[data-testid=demo-latest]', '[data-testid=history-text]', '[data-testid=history-app]', '[data-testid=filter-app]', '[data-testid=dictionary-term]',
  '[data-testid=profile-name]', '[data-testid=profile-email]', '[data-testid=meeting-title]', '.tldr',
  '[data-testid=meeting-detail-title]', '[data-testid=meeting-tldr]', '[data-testid=action-item]', '[data-testid=decision]',
  '.chapter', '[data-testid=segment]', '[data-testid=speaker]', '[data-testid=chat-turn]', '[data-testid=mindmap]',
  '[data-testid=log-line]', '[data-testid=supported-device]', '[data-testid=version]', '#filter-app-options',
  '[data-testid=filter-app]', '[data-testid=primary-language]', '[data-testid=translation-target]', '[data-testid=microphone]',
  '[data-testid=assistant-name]', '.description', '[data-testid=bram-skill]',
].join(', ')

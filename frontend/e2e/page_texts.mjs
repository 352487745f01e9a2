// What the language walks check on a page, shared by the Chromium and the WebKit walk: the
// visible texts of a page, and the texts that are in the wrong language or show a raw id.

export const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/
// Words an interface in Chinese still writes in Latin letters: names and formats.
export const LATIN_NAMES = /^(Quorix|Bram|Markdown|AI|Apple|Google|Fn|Menu|Zoom|Microsoft|Teams|Cisco|Webex|Chrome|Meet|Lark)$/
// A raw step id (PERMISSIONS, DICTATE_DEMO) or a configuration key (recording_mode).
export const RAW_ID = /\b([A-Z]{2,}_[A-Z_]+|PERMISSIONS|PRIVACY|COMPLETION|[a-z]+_[a-z_]+)\b/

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

/** The faults among `texts` for an interface in `lang` ('zh' or 'en'). */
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
  }
  return faults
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

// The page's one bridge to the back-end, created on first use from the
// page's own address.

import { BridgeClient } from './client.js'
import { ipcUrl, pageParams } from './page.js'
import { Renewal } from './renewal.js'

export { BridgeClient } from './client.js'
export { decodeFrame, encodeFrame } from './frame.js'

let client = null

/** @returns {BridgeClient} */
export function bridge() {
  if (client) return client
  const location = globalThis.location
  const { label, token } = pageParams(location)
  if (!label || !token) {
    const missing = !label ? 'label' : 'token'
    client = new BridgeClient({
      url: null,
      label,
      unavailableReason: `bridge unavailable: the page address has no ${missing}`,
    })
  } else {
    const renewal = new Renewal({
      base: `${location.protocol}//${location.host}`,
      label,
      token,
      subtle: globalThis.isSecureContext ? globalThis.crypto?.subtle : undefined,
      onRenewed: (fresh) => keepTokenInAddress(fresh),
    })
    client = new BridgeClient({
      url: ipcUrl(location, label, token),
      label,
      resolveUrl: async () => ipcUrl(location, label, await renewal.nextToken()),
    })
    client.onStateChange((state) => {
      if (state === 'open') renewal.connected().catch(() => undefined)
    })
  }
  return client
}

// A reload after a renewal opens the page with the token that works now.
function keepTokenInAddress(token) {
  const query = new URLSearchParams(location.search)
  query.set('token', token)
  history.replaceState(history.state, '', `${location.pathname}?${query}${location.hash}`)
}

/** @returns {string | null} this window's label, from the page's query */
export function currentLabel() {
  return pageParams(globalThis.location).label
}

/** @type {BridgeClient['invoke']} */
export const invoke = (cmd, args, options) => bridge().invoke(cmd, args, options)
/** @type {BridgeClient['invokeRaw']} */
export const invokeRaw = (cmd, body, headers, options) => bridge().invokeRaw(cmd, body, headers, options)
/** @type {BridgeClient['listen']} */
export const listen = (event, handler) => bridge().listen(event, handler)
/** @type {BridgeClient['listenAll']} */
export const listenAll = (handler) => bridge().listenAll(handler)
/** @type {BridgeClient['emit']} */
export const emit = (event, payload) => bridge().emit(event, payload)
/** @type {BridgeClient['onStateChange']} */
export const onStateChange = (handler) => bridge().onStateChange(handler)

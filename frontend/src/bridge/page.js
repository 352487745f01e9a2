// The back-end serves every window's page as /?label=<window label>&token=<T>.
// Only the query before "#" is ours; what follows "#" belongs to the router.

/**
 * @param {{ search: string }} location the page's location (or any object with its search part)
 * @returns {{ label: string | null, token: string | null }}
 */
export function pageParams(location) {
  const query = new URLSearchParams(location?.search ?? '')
  return { label: query.get('label') || null, token: query.get('token') || null }
}

/**
 * The IPC socket's address on the page's own host.
 * @param {{ protocol: string, host: string }} location
 * @param {string} label
 * @param {string} token
 */
export function ipcUrl(location, label, token) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws'
  const query = new URLSearchParams({ label, token })
  return `${scheme}://${location.host}/ipc?${query}`
}

import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { bridge, currentLabel } from './bridge/index.js'
import { createAppRouter } from './router/index'
import { startShell } from './session'
import { startUpdates } from './hub/updates'
import { firstRoute } from './windows'
import { setErrorLog } from './logic/userErrors'

// The window's label picks its first view; replacing the address before the router starts
// keeps the label and token query intact for reloads.
const route = firstRoute(currentLabel(), location.hash)
history.replaceState(history.state, '', `${location.pathname}${location.search}#${route}`)

bridge().connect()
// A view shows its failure in plain words; the technical text goes to Quorix's log (a warning, so
// the page's console stays clean), or to the console while Quorix cannot be reached.
setErrorLog((technical) => {
  bridge()
    .invoke('log_from_frontend', { level: 'warn', message: technical })
    .catch(() => console.warn(technical))
})
void startShell()
// The hub hears of updates from its start: an offer announced while the sign-in view is shown
// waits for the shell's dialog.
const label = currentLabel()
if (label === 'hub' || label === null) {
  startUpdates()
  // The tray sends the hub to one of its pages.
  bridge().listen('hub:navigate', ({ payload }: { payload: unknown }) => {
    if (typeof payload === 'string' && payload.startsWith('#/')) window.location.hash = payload
  })
}
createApp(App).use(createAppRouter()).mount('#app')

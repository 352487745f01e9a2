import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { bridge, currentLabel } from './bridge/index.js'
import { createAppRouter } from './router/index'
import { startShell } from './session'
import { firstRoute } from './windows'

// The window's label picks its first view; replacing the address before the router starts
// keeps the label and token query intact for reloads.
const route = firstRoute(currentLabel(), location.hash)
history.replaceState(history.state, '', `${location.pathname}${location.search}#${route}`)

bridge().connect()
void startShell()
createApp(App).use(createAppRouter()).mount('#app')

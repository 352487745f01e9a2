import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { bridge, currentLabel } from './bridge/index.js'
import { createAppRouter } from './router/index.js'
import { firstRoute } from './windows.js'

// The window's label picks its first view; replacing the address before the
// router starts keeps the label and token query intact for reloads.
const route = firstRoute(currentLabel(), location.hash)
history.replaceState(history.state, '', `${location.pathname}${location.search}#${route}`)

bridge().connect()
createApp(App).use(createAppRouter()).mount('#app')

import { createRouter, createWebHashHistory } from 'vue-router'

export const routes = [
  { path: '/', redirect: '/home' },
  { path: '/home', name: 'hub', component: () => import('../views/hub/HubHome.vue') },
  { path: '/floating-bar', name: 'floating-bar', component: () => import('../views/floating-bar/FloatingBar.vue') },
  { path: '/card', name: 'card', component: () => import('../views/card/CardWindow.vue') },
  { path: '/avatar', name: 'avatar', component: () => import('../views/avatar/AvatarWindow.vue') },
  { path: '/meetings/mini', name: 'meeting-mini', component: () => import('../views/meeting-mini/MeetingMini.vue') },
  {
    path: '/meetings/highlight',
    name: 'meeting-highlight',
    component: () => import('../views/meeting-highlight/MeetingHighlightPanel.vue'),
  },
  {
    path: '/meetings/live-caption',
    name: 'meeting-live-caption',
    component: () => import('../views/meeting-live-caption/MeetingLiveCaption.vue'),
  },
  {
    path: '/meetings/detect-tip',
    name: 'meeting-detect-tip',
    component: () => import('../views/meeting-detect-tip/MeetingDetectTip.vue'),
  },
  // Opened in the hub (/?label=hub&token=T#/bridge-test) by the browser test
  // of the bridge.
  { path: '/bridge-test', name: 'bridge-test', component: () => import('../views/bridge-test/BridgeTest.vue') },
  { path: '/:unknown(.*)*', name: 'not-found', component: () => import('../views/NotFound.vue') },
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}

import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'
import { guardRedirect, LOGIN } from '@/logic/guard'
import { auth, config, loadConfig, startShell } from '@/session'

declare module 'vue-router' {
  interface RouteMeta {
    /** Needs a signed-in user who finished the first-run guide. */
    signIn?: boolean
  }
}

const hubView = (path: string, component: RouteRecordRaw['component'], name: string): RouteRecordRaw =>
  ({ path, name, component, meta: { signIn: true } }) as RouteRecordRaw

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/home' },
  { path: '/login', name: 'login', component: () => import('../views/hub/Login.vue') },
  {
    path: '/',
    component: () => import('../views/hub/HubShell.vue'),
    children: [
      hubView('/home', () => import('../views/hub/Home.vue'), 'home'),
      hubView('/dictation', () => import('../views/hub/Dictation.vue'), 'dictation'),
      hubView('/history', () => import('../views/hub/History.vue'), 'history'),
      { path: '/dictionary', redirect: { path: '/dictation', query: { tab: 'dictionary' } } },
      hubView('/statistics', () => import('../views/hub/Statistics.vue'), 'statistics'),
      hubView('/settings', () => import('../views/hub/Settings.vue'), 'settings'),
      hubView('/profile', () => import('../views/hub/Profile.vue'), 'profile'),
      hubView('/about', () => import('../views/hub/About.vue'), 'about'),
      hubView('/logs', () => import('../views/hub/Logs.vue'), 'logs'),
      hubView('/meetings', () => import('../views/hub/Meetings.vue'), 'meetings'),
      hubView('/meetings/:id', () => import('../views/hub/MeetingDetail.vue'), 'meeting-detail'),
      hubView('/meetings/live/:id', () => import('../views/hub/MeetingLive.vue'), 'meeting-live'),
      hubView('/assistants', () => import('../views/hub/Assistants.vue'), 'assistants'),
      hubView('/bram', () => import('../views/hub/Bram.vue'), 'bram'),
      hubView('/devices', () => import('../views/hub/Devices.vue'), 'devices'),
    ],
  },
  { path: '/onboarding', name: 'onboarding', component: () => import('../views/hub/Onboarding.vue'), meta: { signIn: true } },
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
  // Opened in the hub (/?label=hub&token=T#/bridge-test) by the browser test of the bridge.
  { path: '/bridge-test', name: 'bridge-test', component: () => import('../views/bridge-test/BridgeTest.vue') },
  { path: '/:unknown(.*)*', name: 'not-found', component: () => import('../views/NotFound.vue') },
]

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  router.beforeEach(async (to) => {
    if (!to.meta.signIn && to.path !== LOGIN) return true
    await startShell()
    // Another window (or the guide) may have changed the configuration since the last view.
    await loadConfig()
    const redirect = guardRedirect(to.path, to.meta.signIn === true, {
      signedIn: auth.signedIn,
      onboardingCompleted: config.value?.onboarding_completed === true,
    })
    return redirect ?? true
  })
  return router
}

// The title of each page, in the interface language. The desktop shows it as the window's
// title (window lists, task switchers), so every page has one and none is ever the address.
import { t, type TextKey } from '@/i18n'

// The hub's views: "<view> – Quorix".
const HUB_TITLES: Record<string, TextKey> = {
  login: 'signIn',
  home: 'home',
  dictation: 'dictation',
  history: 'history',
  dictionary: 'dictionary',
  statistics: 'statistics',
  settings: 'settings',
  profile: 'profile',
  about: 'about',
  logs: 'logs',
  meetings: 'meetings',
  'meeting-detail': 'meetingPage',
  'meeting-live': 'meetingPrepare',
  assistants: 'assistants',
  bram: 'bram',
  devices: 'devices',
  onboarding: 'guide',
  'not-found': 'notFoundTitle',
}

// The small windows: their own name.
const WINDOW_TITLES: Record<string, TextKey> = {
  'floating-bar': 'titleFloatingBar',
  card: 'titleCard',
  avatar: 'titleAvatar',
  'meeting-mini': 'titleMeetingMini',
  'meeting-highlight': 'titleMeetingHighlight',
  'meeting-live-caption': 'titleLiveCaption',
  'meeting-detect-tip': 'titleMeetingDetect',
}

export function pageTitle(routeName: string): string {
  const hub = HUB_TITLES[routeName]
  if (hub) return `${t(hub)} – Quorix`
  const window = WINDOW_TITLES[routeName]
  return window ? t(window) : 'Quorix'
}

// Interface texts in Chinese and English; the configuration's primary language picks one.
import { ref } from 'vue'
// The tray menu's labels: the back-end builds this same file into the program for its menu.
import trayTexts from './texts/tray.json'
import { reportError } from './logic/userErrors'

export type Lang = 'zh' | 'en'
export const lang = ref<Lang>('zh')

export function languageFor(primary: string | undefined): Lang {
  return primary === '简体中文' || primary === '繁體中文' || primary === undefined ? 'zh' : 'en'
}

export function setLanguage(primary: string | undefined): void {
  lang.value = languageFor(primary)
  if (typeof document !== 'undefined') document.documentElement.lang = lang.value === 'zh' ? 'zh-CN' : 'en'
}

const texts = {
  home: ['首页', 'Home'],
  dictation: ['听写', 'Dictation'],
  meetings: ['会议', 'Meetings'],
  assistants: ['助手', 'Assistants'],
  bram: ['智能体', 'Agent'],
  devices: ['设备', 'Devices'],
  settings: ['设置', 'Settings'],
  profile: ['账户', 'Account'],
  about: ['关于', 'About'],
  logs: ['日志', 'Logs'],
  showLogs: ['查看日志', 'Show the log'],
  micLevel: ['麦克风音量', 'Microphone level'],
  demoFieldHint: ['文字会出现在这里', 'The text appears here'],
  history: ['历史', 'History'],
  dictionary: ['词典', 'Dictionary'],
  statistics: ['统计', 'Statistics'],
  signInTitle: ['登录 Quorix', 'Sign in to Quorix'],
  signInApple: ['使用 Apple 登录', 'Sign in with Apple'],
  signInGoogle: ['使用 Google 登录', 'Sign in with Google'],
  signInProgress: ['正在等待浏览器中的登录…', 'Waiting for you to sign in in the browser…'],
  signInAddressHint: ['浏览器没有打开？复制下面的地址，粘贴到浏览器中。', 'No browser opened? Copy this address into one.'],
  signInAddress: ['登录地址', 'Sign-in address'],
  signInOpenAgain: ['再次打开', 'Open again'],
  signInTimeout: ['登录超时，请重试。', 'Sign-in timed out; try again.'],
  signOut: ['退出登录', 'Sign out'],
  allTime: ['全部', 'All time'],
  today: ['今天', 'Today'],
  yesterday: ['昨天', 'Yesterday'],
  sessions: ['次数', 'Dictations'],
  words: ['字数', 'Words'],
  minutes: ['时长（分钟）', 'Minutes'],
  duration: ['时长', 'Time spoken'],
  durationSeconds: ['{n} 秒', '{n} s'],
  durationMinutes: ['{n} 分钟', '{n} min'],
  latest: ['最近一次听写', 'Latest dictation'],
  none: ['暂无', 'None yet'],
  shortcut: ['听写快捷键', 'Dictation shortcut'],
  total: ['共 {n} 条', '{n} dictations'],
  totalOne: ['共 1 条', '1 dictation'],
  allApps: ['全部应用', 'All applications'],
  allModes: ['全部模式', 'All modes'],
  search: ['搜索', 'Search'],
  from: ['从', 'From'],
  to: ['到', 'To'],
  apply: ['筛选', 'Filter'],
  delete: ['删除', 'Delete'],
  clearAll: ['全部删除', 'Delete all'],
  confirmClear: ['确定删除全部历史记录？', 'Delete the whole history?'],
  correct: ['修改', 'Correct'],
  save: ['保存', 'Save'],
  cancel: ['取消', 'Cancel'],
  ok: ['确定', 'OK'],
  previous: ['上一页', 'Previous'],
  next: ['下一页', 'Next'],
  page: ['第 {p} / {n} 页', 'Page {p} of {n}'],
  add: ['添加', 'Add'],
  newTerm: ['新词', 'New term'],
  remove: ['移除', 'Remove'],
  range7: ['近 7 天', 'Last 7 days'],
  range30: ['近 30 天', 'Last 30 days'],
  rangeAll: ['全部', 'All time'],
  byDay: ['每日听写', 'Dictations per day'],
  byApp: ['按应用', 'By application'],
  byMode: ['按模式', 'By mode'],
  byHour: ['按时段', 'By hour'],
  tabShortcuts: ['快捷键', 'Shortcuts'],
  tabLanguage: ['语言', 'Language'],
  tabMeeting: ['会议', 'Meetings'],
  tabSystem: ['系统', 'System'],
  tabAbout: ['关于', 'About'],
  dictateKeys: ['听写', 'Dictation'],
  translateKeys: ['翻译', 'Translation'],
  assistantKeys: ['助手', 'Assistant'],
  mouseDictateKeys: ['听写（鼠标）', 'Dictation (mouse)'],
  mouseTranslateKeys: ['翻译（鼠标）', 'Translation (mouse)'],
  mouseAssistantKeys: ['助手（鼠标）', 'Assistant (mouse)'],
  record: ['录制', 'Record'],
  recording: ['请按下快捷键…', 'Press the shortcut…'],
  shortcutBindingCommandLine: [
    '此桌面不向应用显示按键：请在桌面自己的键盘快捷键设置中绑定一个按键，按下时运行 {press}，松开时运行 {release}。',
    "This desktop does not show its keys to applications: in the desktop's own keyboard shortcut settings, bind a key that runs {press} when it goes down and {release} when it goes up.",
  ],
  shortcutPortalRefusesFn: [
    '桌面的快捷键服务无法绑定 Fn：键盘不会把 Fn 键报告给桌面。请录制其他按键。',
    "The desktop's shortcut service cannot bind Fn: the keyboard does not report the Fn key to the desktop. Record another key.",
  ],
  shortcutPortalRefusesMouse: [
    '桌面的快捷键服务只能绑定键盘按键，无法绑定鼠标按键。',
    "The desktop's shortcut service binds keyboard keys only, not mouse buttons.",
  ],
  clear: ['清除', 'Clear'],
  pickDate: ['选择日期', 'Choose a date'],
  prevMonth: ['上个月', 'Previous month'],
  nextMonth: ['下个月', 'Next month'],
  primaryLanguage: ['主要语言', 'Main language'],
  translationTarget: ['翻译目标语言', 'Translation target'],
  noTarget: ['（无）', '(none)'],
  microphone: ['麦克风', 'Microphone'],
  automatic: ['自动', 'Automatic'],
  sounds: ['提示音', 'Sounds'],
  muteWhileDictating: ['听写时静音', 'Mute while dictating'],
  showInterim: ['显示实时文字', 'Show live text'],
  launchAtLogin: ['登录时启动', 'Launch at login'],
  dockIcon: ['在任务栏中显示', 'Show in the taskbar'],
  restartGuide: ['重新开始新手引导', 'Run the first-run guide again'],
  saved: ['已保存', 'Saved'],
  version: ['版本', 'Version'],
  autoScroll: ['自动滚动', 'Scroll to the end'],
  copy: ['复制', 'Copy'],
  copied: ['已复制', 'Copied'],
  back: ['上一步', 'Back'],
  continue: ['继续', 'Continue'],
  finish: ['完成', 'Finish'],
  granted: ['已授权', 'Granted'],
  notGranted: ['未授权', 'Not granted'],
  request: ['请求授权', 'Request'],
  accessibility: ['辅助功能', 'Accessibility'],
  automation: ['自动化', 'Automation'],
  needPermissions: ['需要麦克风和辅助功能总线才能继续。', 'A microphone and the accessibility bus are needed to continue.'],
  available: ['可用', 'Ready'],
  notAvailable: ['不可用', 'Not available'],
  allowMicrophone: ['允许使用麦克风', 'Allow the microphone'],
  openSettings: ['打开设置', 'Open settings'],
  micExplain: ['声音服务器能看到的麦克风。', 'A microphone the sound server can see.'],
  accessibilityExplain: [
    'Quorix 通过辅助功能总线读取和写入你正在输入的文本框。若不可用，请在桌面的辅助功能设置中打开辅助技术。',
    'Quorix reads and writes the field you type in through the accessibility bus. If it is not available, turn on assistive technologies in the desktop’s accessibility settings.',
  ],
  noAutomationNeeded: [
    '在这个桌面上，输入文字和发送按键不需要额外授权。',
    'Typing the text and pressing keys for you needs no permission on this desktop.',
  ],
  launchAtLoginNote: [
    '完成后，Quorix 会在你登录时自动启动，快捷键随时可用。可以在“设置 → 系统”中关闭。',
    'When you finish, Quorix starts whenever you log in, so the shortcut always works. You can turn this off in Settings → System.',
  ],
  stepOf: ['第 {i} / {n} 步', 'Step {i} of {n}'],
  howToDictate: [
    '把光标放到要输入的位置，按一下 {k} 开始说话；松开按键后仍会继续听写，说完再按一次 {k}，文字就会写入。',
    'Put the cursor where the text should go and press {k} to start speaking. You can let go of the key: Quorix keeps listening. Press {k} again to finish and the text lands.',
  ],
  fnKeyNote: [
    'PC 键盘没有 Quorix 能识别的 Fn 键，这里由 {k} 键代替。',
    'PC keyboards have no fn key Quorix can see; here the {k} key stands for it.',
  ],
  signIn: ['登录', 'Sign in'],
  guide: ['新手引导', 'Getting started'],
  meetingPage: ['会议详情', 'Meeting'],
  meetingPrepare: ['准备录音', 'New recording'],
  notFoundTitle: ['找不到这个页面', 'This page does not exist'],
  notFoundText: ['地址 {p} 没有对应的页面。', 'Nothing is shown at {p}.'],
  goHome: ['返回首页', 'Back to Home'],
  appNotRunning: [
    'Quorix 没有运行，此页面显示的是之前的内容。再次启动 Quorix 后，此页面会自动重新连接；如果一直没有恢复，请使用 Quorix 自己的窗口，或打开运行 Quorix 的终端中打印的地址。',
    'Quorix is not running; this page shows what it knew before. It reconnects by itself once Quorix runs again. If it stays like this, use Quorix’s own window, or open the address printed in the terminal that runs Quorix.',
  ],
  noTokenTitle: ['请从 Quorix 打开', 'Open this page from Quorix'],
  noTokenText: [
    '这个地址缺少 Quorix 的访问令牌，因此无法连接。请再次启动 Quorix，它会打开自己的窗口；运行 Quorix 的终端中也会打印带令牌的完整地址。',
    'This address lacks Quorix’s access token, so the page cannot connect. Start Quorix again and it brings up its own window; the terminal that runs Quorix also prints the full address with its token.',
  ],
  userName: ['名字', 'Name'],
  userEmail: ['邮箱', 'Email'],
  aboutText: ['桌面语音输入工具。', 'Voice input for the desktop.'],
  modeTranscript: ['听写', 'Dictation'],
  modeTranslate: ['翻译', 'Translation'],
  modeAssistant: ['助手', 'Assistant'],
  cancelled: ['已取消', 'Cancelled'],
  failed: ['失败', 'Failed'],
  failNoRoute: ['没有可用的语音识别：请检查网络和登录。', 'No speech recogniser available: check the network and your sign-in.'],
  failNetwork: ['无法连接语音服务：请检查网络。', 'Cannot reach the speech service: check the network.'],
  failRelayLost: ['与语音服务的连接中断了。', 'The connection to the speech service was lost.'],
  failModel: ['文字润色失败，已按识别原文输入。', 'The text model failed; your words went in as heard.'],
  failAssistantBusy: ['麦克风正被助手使用。', 'The microphone is in use by the assistant.'],
  failMicrophone: ['麦克风无法启动。', 'The microphone could not start.'],
  failUnknown: ['听写失败。', 'The dictation failed.'],
  // The reason of a dictation or assistant start that found no microphone (the back end's
  // "No microphone found").
  noMicrophone: ['未找到麦克风', 'No microphone found'],
  thinking: ['思考中…', 'Thinking…'],
  connecting: ['连接中…', 'Connecting…'],
  searching: ['搜索中…', 'Searching…'],
  taskRunning: ['任务进行中…', 'Task in progress…'],
  processing: ['处理中…', 'Processing…'],
  translatingTo: ['翻译为 {t}', 'Translating to {t}'],
  uncorrected: ['未校正', 'Uncorrected'],
  done: ['完成', 'Done'],
  pasteFailed: ['文字未能插入，可复制后手动粘贴。', 'The text could not be inserted; copy it and paste it yourself.'],
  close: ['关闭', 'Close'],
  warmupHint: ['正在准备听写。可以松开 {k} 开始说话，说完再按一次 {k}。', 'Getting ready. Let go of {k} and speak; press {k} again to finish.'],
  clickOpensTask: ['点击查看任务', 'Click to open the task'],
  edited: ['已修改', 'edited'],
  assistantActive: ['当前助手', 'Active'],
  assistantSwitch: ['切换', 'Switch'],
  assistantDownloading: ['下载中 {p}%', 'Downloading {p}%'],
  assistantDownloaded: ['已下载', 'Downloaded'],
  assistantNotDownloaded: ['未下载', 'Not downloaded'],
  assistantsFailed: ['无法读取助手列表：{e}', 'The assistants could not be read: {e}'],
  assistantNone: ['暂无可用的助手。', 'No assistants are available.'],
  assistantSession: ['对话进行中', 'A conversation is running'],
  assistantSwitched: ['已切换到 {n}', 'Switched to {n}'],
  loading: ['加载中…', 'Loading…'],
  install: ['安装', 'Install'],
  installing: ['正在安装技能…', 'Installing the skill…'],
  devicesOverview: ['概览', 'Overview'],
  watcherRunning: ['设备监测运行中', 'Looking for devices'],
  watcherStopped: ['设备监测未运行', 'Not looking for devices'],
  devicesFound: ['已发现 {n} 个设备', '{n} device(s) found'],
  noDevices: ['未发现设备', 'No device found'],
  rescan: ['重新扫描', 'Scan again'],
  supportedDevices: ['支持的设备', 'Supported devices'],
  inputReports: ['最近的输入报告', 'Latest input reports'],
  noReports: ['暂无输入报告', 'No input reports yet'],
  yes: ['是', 'Yes'],
  no: ['否', 'No'],
  model: ['型号', 'Model'],
  maker: ['品牌', 'Brand'],
  link: ['连接方式', 'Link'],
  connected: ['已连接', 'Connected'],
  ready: ['就绪', 'Ready'],
  battery: ['电量', 'Battery'],
  firmware: ['固件', 'Firmware'],
  audioRate: ['音频采样率', 'Audio rate'],
  features: ['功能', 'Features'],
  keyReports: ['按键报告', 'Key reports'],
  buttonReports: ['按钮报告', 'Button reports'],
  voiceMouseHint: ['按住语音键说话，松开后文字写入当前输入框。', 'Hold the voice button and speak; the text lands when you let go.'],
  updateTitle: ['软件更新', 'Software update'],
  updateChecking: ['正在检查更新…', 'Checking for updates…'],
  updateLatest: ['已是最新版本。', 'You have the latest version.'],
  updateNow: ['下载并安装', 'Download and install'],
  updateInstalling: ['正在安装…', 'Installing…'],
  updateRestarting: ['正在重新启动…', 'Restarting…'],
  updateVerified: ['更新已下载并通过签名验证：{path}', 'The update was downloaded and its signature verified: {path}'],
  updateCannotInstall: ['此版本无法自动安装。请用系统的软件包管理器安装下载的文件。', 'This build cannot install it by itself. Install the downloaded file with your package manager.'],
  later: ['稍后', 'Later'],
  retry: ['重试', 'Try again'],
  ...(trayTexts as unknown as Record<keyof typeof trayTexts, readonly [string, string]>),
  titleFloatingBar: ['Quorix 状态', 'Quorix Status'],
  titleCard: ['Quorix 卡片', 'Quorix Card'],
  titleAvatar: ['Quorix 形象', 'Quorix Avatar'],
  titleMeetingMini: ['Quorix 会议控制', 'Quorix Meeting Controls'],
  titleMeetingHighlight: ['Quorix 会议重点', 'Quorix Meeting Highlights'],
  titleLiveCaption: ['Quorix 实时字幕', 'Quorix Live Caption'],
  titleMeetingDetect: ['Quorix 会议提醒', 'Quorix Meeting Detected'],
} as const

export type TextKey = keyof typeof texts

export function t(key: TextKey, vars: Record<string, string | number> = {}): string {
  const text = texts[key][lang.value === 'zh' ? 0 : 1] as string
  return text.replace(/\{(\w+)\}/g, (_, k: string) => String(vars[k] ?? ''))
}

const MODE_KEYS: Record<string, TextKey> = {
  transcript: 'modeTranscript',
  translate: 'modeTranslate',
  translation: 'modeTranslate',
  assistant: 'modeAssistant',
}

/** A dictation mode as the user reads it; an unknown one is shown as stored. */
export function modeLabel(mode: string): string {
  const key = MODE_KEYS[mode]
  return key ? t(key) : mode
}

/** Time spoken: seconds below a minute, whole minutes above. */
export function durationLabel(ms: number): string {
  const seconds = ms > 0 ? Math.round(ms / 1000) : 0
  if (seconds < 60) return t('durationSeconds', { n: seconds })
  return t('durationMinutes', { n: Math.round(ms / 60000) })
}

/** A moment as the interface's language writes it: "2026年12月18日 07:36" or "18 Dec 2026, 07:36". */
export function dateTimeLabel(ms: number): string {
  return new Date(ms).toLocaleString(lang.value === 'zh' ? 'zh-CN' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' })
}

/** The sentence a view shows for a failure; its technical text goes to the log under `where`. */
export function shownError(e: unknown, where: string): string {
  return reportError(e, lang.value, where)
}

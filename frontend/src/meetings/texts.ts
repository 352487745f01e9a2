// The meetings area's interface texts in Chinese and English (the page's language picks one):
// the list, the recording preparation, the recorder panel, a meeting's page and the small
// meeting windows. Meeting titles, transcripts and summaries are the user's data and stay as stored.
import { lang } from '@/i18n'
import { knownMessage } from '@/logic/knownMessages'

const texts = {
  meetings: ['会议', 'Meetings'],
  newMeeting: ['新会议', 'New meeting'],
  importAudio: ['导入音频', 'Import audio'],
  importTitle: ['导入本地音频文件', 'Import an audio file'],
  recordingMode: ['录音方式', 'Recording'],
  modeManual: ['手动', 'Manually'],
  modePrompt: ['检测到会议时询问', 'Ask when a meeting starts'],
  modeAuto: ['检测到会议时自动开始', 'Start when a meeting starts'],
  allTemplates: ['全部模板', 'All templates'],
  search: ['搜索', 'Search'],
  noMeetings: ['还没有会议', 'No meetings yet'],
  busy: ['当前正在录音，请先结束本次录音再开始新会议', 'A recording is running; end it before starting a new meeting'],
  createFailed: ['创建会议失败: {e}', 'Could not create the meeting: {e}'],
  busyRecording: ['当前正在录音，请先结束本次录音再开始新会议', 'A recording is under way: end it before starting a new meeting'],
  importFailed: ['导入失败: {e}', 'Import failed: {e}'],
  notSignedIn: ['未登录', 'Not signed in'],
  statusRecording: ['录音中', 'Recording'],
  statusUploading: ['上传中', 'Uploading'],
  statusAsrSubmitted: ['转写中', 'Transcribing'],
  statusAsrDone: ['已转写', 'Transcribed'],
  statusSummarizing: ['总结中', 'Summarising'],
  statusReady: ['已就绪', 'Ready'],
  statusFailed: ['失败', 'Failed'],
  // Recording preparation.
  prepare: ['准备录音', 'Prepare the recording'],
  title: ['标题', 'Title'],
  defaultTitle: ['会议', 'Meeting'],
  template: ['模板', 'Template'],
  recordMic: ['录制麦克风', 'Record the microphone'],
  recordSystem: ['录制系统声音', 'Record the computer’s sound'],
  liveCaption: ['实时字幕', 'Live captions'],
  start: ['开始录音', 'Start recording'],
  cancel: ['取消', 'Cancel'],
  // Recorder panel and the small windows.
  resume: ['继续', 'Resume'],
  pause: ['暂停', 'Pause'],
  flag: ['标记', 'Mark'],
  notes: ['笔记', 'Notes'],
  stop: ['结束', 'Stop'],
  discard: ['放弃', 'Discard'],
  recordingEnded: ['录音已结束（{d}）', 'Recording ended ({d})'],
  howNotes: ['如何生成会议笔记？', 'How should the notes be made?'],
  notesAuto: ['按会议模板自动生成', 'From the meeting’s template'],
  notesTemplate: ['使用其他模板', 'With another template'],
  notesTranscript: ['仅转写', 'Transcript only'],
  process: ['开始处理', 'Process'],
  skipSummary: ['暂不总结', 'No summary now'],
  highlights: ['高光时刻', 'Highlights'],
  screenshot: ['截图', 'Screenshot'],
  notePlaceholder: ['记一笔', 'Write a note'],
  add: ['添加', 'Add'],
  detectTip: ['{n} 已开始，现在开始录音吗？', '{n} has started. Record it now?'],
  detectAccept: ['开始新录音', 'Start recording'],
  detectIgnore: ['忽略', 'Ignore'],
  close: ['关闭', 'Close'],
  stopping: ['停止录音…', 'Stopping the recording…'],
  micDenied: ['无法获取麦克风权限: {e}', 'The microphone could not be opened: {e}'],
  recorderFailed: ['无法开始录音: {e}', 'The recording could not start: {e}'],
  screenshotNote: ['屏幕截图', 'Screenshot'],
  notesReady: ['会议笔记已就绪 · {t}', 'Meeting notes ready · {t}'],
  // Meeting settings.
  notifyReady: ['会议笔记就绪时通知', 'Notify me when the notes are ready'],
  notifyDetect: ['检测到会议应用时提示', 'Offer to record when a meeting app starts'],
  notifyUploadFailed: ['上传失败时通知', 'Notify me when an upload fails'],
  detectApps: ['检测这些会议应用', 'Meeting apps to watch for'],
  // A meeting's page.
  back: ['← 会议', '← Meetings'],
  speaker: ['发言人 {s}', 'Speaker {s}'],
  renamePrompt: ['修改 {n} 的名字：', 'New name for {n}:'],
  renameFailed: ['重命名失败: {e}', 'Could not rename: {e}'],
  actionFailed: ['操作失败: {e}', 'Could not change it: {e}'],
  summaryConfirm: [
    '重新生成摘要、待办、决策、章节、思维导图？将覆盖现有结果。',
    'Make the summary, to-dos, decisions, chapters and mind map again? The current ones are replaced.',
  ],
  summaryFailed: ['总结失败: {e}', 'Summary failed: {e}'],
  exported: ['Markdown 已复制到剪贴板', 'The Markdown is on the clipboard'],
  exportFailed: ['导出失败: {e}', 'Export failed: {e}'],
  deleteConfirm: ['永久删除这场会议？', 'Delete this meeting for good?'],
  deleteFailed: ['删除失败: {e}', 'Could not delete: {e}'],
  shareFailed: ['生成分享链接失败: {e}', 'Could not make a share link: {e}'],
  linkCopied: ['链接已复制', 'Link copied'],
  resummarize: ['重新总结', 'Summarise again'],
  exportMarkdown: ['导出 Markdown', 'Export Markdown'],
  share: ['分享', 'Share'],
  delete: ['删除', 'Delete'],
  uploadProgress: ['上传 {p}%', 'Uploading {p}%'],
  copyLink: ['复制链接', 'Copy link'],
  unshare: ['取消分享', 'Stop sharing'],
  summary: ['摘要', 'Summary'],
  todos: ['待办', 'To-dos'],
  decisions: ['关键决策', 'Decisions'],
  chapters: ['章节', 'Chapters'],
  mindmap: ['思维导图', 'Mind map'],
  noMindmap: ['暂无思维导图', 'No mind map yet'],
  askAi: ['问 AI', 'Ask AI'],
  askPlaceholder: ['关于这场会议提问', 'Ask about this meeting'],
  send: ['发送', 'Send'],
  transcript: ['转写', 'Transcript'],
  noTranscript: ['暂无转写', 'No transcript yet'],
  notFound: ['找不到这场会议', 'This meeting does not exist'],
  play: ['播放', 'Play'],
} as const

export type MeetingTextKey = keyof typeof texts

export function mt(key: MeetingTextKey, vars: Record<string, string | number> = {}): string {
  const text = texts[key][lang.value === 'zh' ? 0 : 1] as string
  return text.replace(/\{(\w+)\}/g, (_, k: string) => String(vars[k] ?? ''))
}

const STATUS_KEYS: Record<string, MeetingTextKey> = {
  recording: 'statusRecording',
  uploading: 'statusUploading',
  asr_submitted: 'statusAsrSubmitted',
  asr_done: 'statusAsrDone',
  summarizing: 'statusSummarizing',
  ready: 'statusReady',
  failed: 'statusFailed',
}

/** A meeting's state as the user reads it. */
export function statusLabel(status: string): string {
  const key = STATUS_KEYS[status]
  return key ? mt(key) : status
}

// The shipped templates carry Chinese names; a template the user made keeps its own.
const TEMPLATE_NAMES_EN: Record<string, string> = {
  general: 'General meeting',
  client_meeting: 'Client meeting',
  sales_call: 'Sales call',
  interview: 'Interview',
  brainstorm: 'Brainstorm',
  standup: 'Stand-up',
  one_on_one: 'One-on-one',
  lecture: 'Lecture notes',
  podcast: 'Podcast',
  training: 'Training',
  daily_note: 'Daily note',
  performance_review: 'Performance review',
}

const DETECT_NAMES_EN: Record<string, string> = {
  'com.electron.lark': 'Lark',
  'com.tencent.meeting': 'Tencent Meeting',
  'com.alibaba.dingtalk': 'DingTalk',
}

/** A meeting application's name in the settings' list. */
export function detectAppLabel(id: string, name: string): string {
  return lang.value === 'en' ? (DETECT_NAMES_EN[id] ?? name) : name
}

export function templateLabel(id: string, storedName: string | undefined): string {
  if (lang.value === 'en' && TEMPLATE_NAMES_EN[id]) return TEMPLATE_NAMES_EN[id]
  return storedName ?? TEMPLATE_NAMES_EN[id] ?? id
}

/** An error or a stored failure message in the page's language when it is one of ours. */
export function messageText(e: unknown): string {
  return knownMessage(e instanceof Error ? e.message : String(e), lang.value)
}

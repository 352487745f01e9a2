// Meeting records as the back-end's meeting commands answer them.

export interface Meeting {
  id: string
  title: string
  created_at: number
  started_at: number
  ended_at: number | null
  duration_ms: number
  status: string
  template: string
  language: string
  audio_local_path: string | null
  audio_remote_url: string | null
  audio_format: string
  error_message: string | null
  summary: { tldr: string } | null
}

export interface Segment {
  id: number
  idx: number
  start_ms: number
  end_ms: number
  speaker_id: string | null
  speaker_label: string | null
  text: string
}

export interface Participant {
  id: number
  speaker_id: string
  label: string
  talk_ratio: number | null
  talk_ms: number
}

export interface ActionItem {
  id: number
  text: string
  assignee: string | null
  due_date: string | null
  source_ts_ms: number | null
  completed: boolean
}

export interface Decision {
  id: number
  text: string
  source_ts_ms: number | null
}

export interface Chapter {
  id: number
  idx: number
  title: string
  start_ms: number
  end_ms: number
  summary: string | null
}

export interface Highlight {
  id: number
  start_ms: number
  text: string
  note: string | null
  kind: string
  image_path: string | null
}

export interface MeetingDetail {
  meeting: Meeting
  segments: Segment[]
  participants: Participant[]
  action_items: ActionItem[]
  decisions: Decision[]
  chapters: Chapter[]
  highlights: Highlight[]
}

export interface MeetingListItem {
  id: string
  title: string
  started_at: number
  duration_ms: number
  status: string
  template: string
  tldr: string | null
  action_count: number
  decision_count: number
  participant_count: number
}

export interface MeetingTemplate {
  id: string
  name: string
  icon: string
  builtin: boolean
}

export interface ChatMessage {
  id: number
  role: string
  content: string
}

export interface PendingUpload {
  meeting_id: string
  audio_format: string
  duration_ms: number
  audio_local_path: string | null
  summary_mode: string
}

export interface MeetingSettings {
  recording_mode: 'manual' | 'prompt' | 'auto'
  record_microphone: boolean
  record_system_audio: boolean
  live_caption_enabled: boolean
  detect_apps: string[]
  notify_ready: boolean
  notify_detect: boolean
  notify_upload_failed: boolean
}

export const DEFAULT_MEETING_SETTINGS: MeetingSettings = {
  recording_mode: 'prompt',
  record_microphone: true,
  record_system_audio: true,
  live_caption_enabled: false,
  detect_apps: ['us.zoom.xos', 'com.microsoft.teams', 'com.electron.lark', 'com.tencent.meeting'],
  notify_ready: true,
  notify_detect: true,
  notify_upload_failed: true,
}

export const MEETING_TEMPLATES = ['general', 'client_meeting', 'sales_call', 'interview', 'brainstorm', 'one_on_one', 'daily_note']

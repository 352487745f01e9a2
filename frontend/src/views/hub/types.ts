// Records as the back-end's history commands answer them.

export interface HistoryRecord {
  id: number
  timestamp: number
  duration_ms: number
  mode: string
  asr_text: string
  refined_text: string
  edited_text: string | null
  char_count: number
  word_count: number
  focused_app_name: string | null
  focused_app_bundle_id: string | null
}

export interface AppInfo {
  app_name: string
  bundle_id: string
}

export interface HistoryStats {
  session_count: number
  total_duration_ms: number
  total_char_count: number
  total_word_count: number
  avg_words_per_minute: number
  time_saved_ms: number
  by_app: Array<{ app_name: string; bundle_id: string; count: number }>
  by_day: Array<{ date: string; count: number; total_words: number }>
  by_mode: Array<{ mode: string; count: number }>
  by_hour: Array<{ hour: number; count: number }>
}

// Messages of our own that are stored, or come from the back-end, in one language: a meeting's
// failure as its record keeps it, the errors of the upload steps and of back-end commands. With
// English chosen the view shows the ones it knows in English, keeping the details they carry
// (a stage, a status, an address); anything else is shown as it is.

type Lang = 'zh' | 'en'
type Rule = [RegExp, (m: RegExpExecArray, inner: (text: string) => string) => string]

const RULES: Rule[] = [
  // "[stage] message": the upload pipeline's failures name their step.
  [/^\[([\w-]+)\] ([\s\S]*)$/, (m, inner) => `[${m[1]}] ${inner(m[2] ?? '')}`],
  [/^未登录，无法上传录音$/, () => 'Not signed in, so the recording cannot be uploaded'],
  [/^未登录$/, () => 'Not signed in'],
  [/^请求超时（(\d+)s）：([\s\S]*)$/, (m) => `The request timed out (${m[1]} s): ${m[2]}`],
  [/^存储上传停滞超时（30s 无进展）$/, () => 'The upload to storage stalled (no progress for 30 s)'],
  [/^存储 PUT HTTP (\d+)$/, (m) => `The upload to storage was answered with HTTP ${m[1]}`],
  [/^存储 PUT 网络错误（可能 CORS 或连接失败）$/, () => 'The upload to storage failed on the network (no connection, or refused by CORS)'],
  [/^上传中断且音频未落盘，请重新录制$/, () => 'The upload was interrupted before the audio was saved; please record again'],
  [/^上传中断且本地音频读取失败，请重新录制$/, () => 'The upload was interrupted and the saved audio cannot be read; please record again'],
  [/^停止录音失败: ([\s\S]*)$/, (m) => `Stopping the recording failed: ${m[1]}`],
  [/^音频静音，未识别到任何语音$/, () => 'The audio is silent: no speech was recognised'],
  [/^云端 ASR 失败 code=([\s\S]*) msg=([\s\S]*)$/, (m) => `Cloud transcription failed: code=${m[1]} msg=${m[2]}`],
  [/^pemu_token 未就绪（请登录）$/, () => 'The service token is not ready yet (sign in)'],
  [/^remote config 未就绪（请登录）$/, () => 'The service configuration is not loaded yet (sign in)'],
  [/^远端 LLM 未配置/, () => 'The service offers no language model for meeting notes'],
  [/^file_asr provider 未配置/, () => 'The service offers no file transcription for this region'],
  [/^屏幕录制权限未授权或截屏失败$/, () => 'The screenshot could not be taken'],
  [/^音频静音$/, () => 'The audio is silent'],
  // The agent workspace: its files, models, tasks and skills.
  [/^创建 workspace 失败: ([\s\S]*)$/, (m) => `Creating the workspace failed: ${m[1]}`],
  [/^非法文件名: ([\s\S]*)$/, (m) => `Not a valid file name: ${m[1]}`],
  [/^文件不存在: ([\s\S]*)$/, (m) => `No such file: ${m[1]}`],
  [/^workspace 解析失败: ([\s\S]*)$/, (m) => `The workspace folder cannot be found: ${m[1]}`],
  [/^路径越界: ([\s\S]*)$/, (m) => `Outside the workspace: ${m[1]}`],
  [/^读取 workspace 失败: ([\s\S]*)$/, (m) => `Reading the workspace failed: ${m[1]}`],
  [/^stat 失败: ([\s\S]*)$/, (m) => `The file cannot be looked at: ${m[1]}`],
  [/^这是文件夹，无法预览$/, () => 'This is a folder, which cannot be previewed'],
  [/^文件过大（(\d+) KB），请用系统程序打开$/, (m) => `The file is too large to preview (${m[1]} KB); open it with another program`],
  [/^读取失败: ([\s\S]*)$/, (m) => `Reading failed: ${m[1]}`],
  [/^非文本文件，请用系统程序打开$/, () => 'Not a text file; open it with another program'],
  [/^无效来源路径: ([\s\S]*)$/, (m) => `Not a file that can be imported: ${m[1]}`],
  [/^导入 ([\s\S]*?) 失败: ([\s\S]*)$/, (m) => `Importing ${m[1]} failed: ${m[2]}`],
  [/^删除文件夹失败: ([\s\S]*)$/, (m) => `Deleting the folder failed: ${m[1]}`],
  [/^删除失败: ([\s\S]*)$/, (m) => `Deleting failed: ${m[1]}`],
  [/^在访达中显示失败: ([\s\S]*)$/, (m) => `Showing it in the file manager failed: ${m[1]}`],
  [/^有任务正在执行，切换模型会中断它；请先等任务完成或取消后再切。$/, () => 'A task is running and switching the model would interrupt it: wait for it to finish, or cancel it, first'],
  [/^模型 id 不能为空$/, () => 'A model needs an id'],
  [/^base_url 和模型名称不能为空$/, () => 'A model needs a base URL and a model name'],
  [/^未找到自定义模型: ([\s\S]*)$/, (m) => `No such custom model: ${m[1]}`],
  [/^任务不存在: ([\s\S]*)$/, (m) => `No such task: ${m[1]}`],
  [/^任务当前未在执行$/, () => 'The task is not running'],
  [/^任务名称不能为空$/, () => 'A task needs a name'],
  [/^任务指令不能为空$/, () => 'A task needs an instruction'],
  [/^cron 表达式非法: ([\s\S]*)$/, (m) => `Not a valid schedule: ${m[1]}`],
  [/^zip 内未找到 SKILL\.md$/, () => 'The zip file holds no SKILL.md'],
  [/^已取消安装$/, () => 'The installation was cancelled'],
  [/^remote_config\.agent 未配置/, () => 'The service offers no model for the agent, so the agent runtime cannot start'],
  [/^有任务正在执行，请等它完成或取消后再切换。$/, () => 'A task is running: wait for it to finish, or cancel it, before switching'],
]

/** `text` in the page's language when it is one of the known messages, else as it is. */
export function knownMessage(text: string, lang: Lang): string {
  if (lang === 'zh') return text
  const inner = (t: string): string => knownMessage(t, lang)
  for (const [pattern, english] of RULES) {
    const m = pattern.exec(text)
    if (m) return english(m, inner)
  }
  return text
}

/** Whether `text` is one of the messages of our own above (in whole, not by its "[stage]" alone). */
export function isKnownMessage(text: string): boolean {
  const m = /^\[[\w-]+\] ([\s\S]*)$/.exec(text)
  const body = m ? (m[1] ?? '') : text
  return RULES.slice(1).some(([pattern]) => pattern.test(body))
}

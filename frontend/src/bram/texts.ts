// The agent workspace's interface texts in Chinese and English (the page's language picks one).
import { lang } from '@/i18n'
import { reportError } from '@/logic/userErrors'
import { permissionKind, toolStepLabel, type PermissionKind, type QuestionOption, type ToolStepKind } from '@/logic/bramMessages'

const texts = {
  chat: ['对话', 'Chat'],
  skills: ['技能', 'Skills'],
  tasks: ['定时任务', 'Tasks'],
  files: ['工作区文件', 'Files'],
  connections: ['连接', 'Connections'],
  newChat: ['新对话', 'New chat'],
  newTask: ['语音新任务', 'New voice task'],
  search: ['搜索对话', 'Search'],
  clearAll: ['清空全部', 'Clear all'],
  clearConfirm: ['再按一次确认清空', 'Press again to clear'],
  rename: ['重命名', 'Rename'],
  delete: ['删除', 'Delete'],
  send: ['发送', 'Send'],
  voice: ['语音', 'Voice'],
  stopVoice: ['结束语音', 'End voice'],
  attach: ['附件', 'Attach'],
  retry: ['重试', 'Retry'],
  cancelTask: ['取消任务 (Esc)', 'Cancel task (Esc)'],
  placeholder: ['输入要交给智能体的任务…', 'Type a task for the agent…'],
  earlier: ['加载更早的消息', 'Load earlier messages'],
  awaiting: ['正在回复…', 'Replying…'],
  plan: ['计划', 'Plan'],
  welcome: ['有什么可以帮你？', 'What can I do for you?'],
  untitled: ['未命名对话', 'Untitled'],
  unread: ['新', 'new'],
  reasoning: ['思考过程', 'Reasoning'],
  answered: ['已回答', 'Answered'],
  timedOut: ['已超时', 'Timed out'],
  runtime: ['智能体运行时', 'Agent runtime'],
  install: ['安装', 'Install'],
  cancel: ['取消', 'Cancel'],
  activate: ['启用版本 {v}', 'Activate {v}'],
  ready: ['已就绪 {v}', 'Ready {v}'],
  notInstalled: ['尚未安装', 'Not installed'],
  models: ['自定义模型', 'Custom models'],
  defaultModel: ['默认模型', 'Default model'],
  save: ['保存', 'Save'],
  test: ['测试', 'Test'],
  add: ['添加', 'Add'],
  edit: ['编辑', 'Edit'],
  run: ['立即运行', 'Run now'],
  enabled: ['启用', 'Enabled'],
  name: ['名称', 'Name'],
  instruction: ['指令', 'Instruction'],
  schedule: ['计划时间', 'Schedule'],
  nextRun: ['下次运行', 'Next run'],
  lastRun: ['上次运行', 'Last run'],
  importZip: ['导入技能…', 'Import skill…'],
  openDir: ['打开技能目录', 'Open skills folder'],
  seed: ['添加示例技能', 'Add sample skills'],
  view: ['查看', 'View'],
  importFiles: ['导入文件…', 'Import files…'],
  reveal: ['在文件夹中显示', 'Show in folder'],
  empty: ['暂无内容', 'Nothing here yet'],
  kindManual: ['手动', 'By hand'],
  kindOnce: ['一次', 'Once'],
  kindDaily: ['每天', 'Daily'],
  kindWeekly: ['每周', 'Weekly'],
  kindInterval: ['间隔', 'Interval'],
  minutes: ['分钟', 'Minutes'],
  nameAndInstruction: ['名称和指令不能为空', 'A task needs a name and an instruction'],
  standingGrant: ['允许此任务无需询问即可编辑文件和运行命令', 'Let this task edit files and run commands without asking'],
  granted: ['可编辑文件和运行命令', 'May edit files and run commands'],
  permissionNeeded: ['定时任务“{n}”未能完成', 'The task “{n}” could not finish'],
  pickAttachments: ['选择要给智能体的附件', 'Choose files for the agent'],
  fileMissing: ['文件不存在：{p}', 'No such file: {p}'],
  pickWorkspaceFiles: ['选择要导入工作区的文件', 'Choose files to import into the workspace'],
  pickSkill: ['选择技能（.zip 或 SKILL.md）', 'Choose a skill (.zip or SKILL.md)'],
  skillImported: ['已导入 {s}', 'Imported {s}'],
  modelLabel: ['名称', 'Name'],
  modelName: ['模型', 'Model'],
  apiKey: ['API 密钥', 'API key'],
  connectFailed: ['无法连接智能体。{d}', 'The agent could not be reached. {d}'],
  sendFailed: ['消息未发出，仍在输入框中。{d}', 'The message was not sent and is still in the box. {d}'],
  cancelledNote: ['（已取消）', '(cancelled)'],
  exited: ['智能体已停止（退出码 {d}）', 'The agent stopped (exit code {d})'],
  runtimeMissing: [
    '智能体运行时尚未安装，无法回复。请在右侧“智能体运行时”中点击“安装”，安装完成后再发送。',
    'The agent runtime is not installed, so nothing can answer. Install it with “Install” under “Agent runtime” on the right, then send again.',
  ],
  comingSoon: ['连接功能即将推出。', 'Connections are coming soon.'],
  // Tool steps the chat names itself, by the kind of the tool call.
  toolRead: ['读取文件', 'Read a file'],
  toolEdit: ['编辑文件', 'Edit a file'],
  toolDelete: ['删除', 'Delete'],
  toolMove: ['移动', 'Move'],
  toolSearch: ['搜索', 'Search'],
  toolExecute: ['执行', 'Run'],
  toolThink: ['思考', 'Think'],
  toolFetch: ['网页访问', 'Open a web page'],
  toolSwitchMode: ['切换模式', 'Switch mode'],
  toolUnnamed: ['调用工具', 'Tool call'],
  toolUnnamedSubagent: ['子任务工具', 'Sub-task tool'],
  // The answers to a permission question, by their kind.
  allowOnce: ['允许一次', 'Allow once'],
  allowAlways: ['始终允许', 'Always allow'],
  rejectOnce: ['拒绝', 'Reject'],
  rejectAlways: ['始终拒绝', 'Always reject'],
} as const

export type BramTextKey = keyof typeof texts

export function bt(key: BramTextKey, vars: Record<string, string | number> = {}): string {
  const text = texts[key][lang.value === 'zh' ? 0 : 1] as string
  return text.replace(/\{(\w+)\}/g, (_, k: string) => String(vars[k] ?? ''))
}

const PERMISSION_TEXTS: Record<PermissionKind, BramTextKey> = {
  allow_once: 'allowOnce',
  allow_always: 'allowAlways',
  reject_once: 'rejectOnce',
  reject_always: 'rejectAlways',
}

/** A tool step's name in the page's language. */
export function toolStepText(name: string): string {
  return toolStepLabel(name, (kind: ToolStepKind) => bt(`tool${kind}` as BramTextKey))
}

/** A permission option's name: the page's own for the four known kinds, else the runtime's. */
export function permissionOptionText(option: QuestionOption): string {
  const kind = permissionKind(option)
  return kind ? bt(PERMISSION_TEXTS[kind]) : option.name
}

/** An error of a back-end command in the page's language when it is one of ours. */
export function errorText(e: unknown): string {
  return reportError(e, lang.value, 'agent')
}

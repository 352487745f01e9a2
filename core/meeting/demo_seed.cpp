#include "core/meeting/demo_seed.hpp"

#include <chrono>

#include "core/runtime/clock.hpp"

namespace quorix_core::meeting::demo_seed {

namespace {

constexpr std::string_view kNarrator = "旁白";

// The guides' texts in the interface's language: `pick(zh, en)`.
struct Words {
  GuideLanguage language;
  std::string_view operator()(std::string_view zh, std::string_view en) const {
    return language == GuideLanguage::English ? en : zh;
  }
};

Participant narrator(std::string_view meeting_id, std::int64_t duration_ms, Words pick) {
  return Participant{.meeting_id = std::string(meeting_id),
                     .speaker_id = "S0",
                     .label = std::string(pick(kNarrator, "Narrator")),
                     .talk_ratio = 1.0,
                     .talk_ms = duration_ms};
}

ActionItem todo(std::string_view meeting_id, std::string_view text, std::optional<std::int64_t> source_ts_ms,
                bool completed = false) {
  return ActionItem{.meeting_id = std::string(meeting_id),
                    .text = std::string(text),
                    .source_ts_ms = source_ts_ms,
                    .completed = completed};
}

Meeting guide_meeting(std::string_view id, std::string title, std::string_view template_id,
                      std::int64_t started_at, std::int64_t duration_ms, Words pick) {
  Meeting m;
  m.id = std::string(id);
  m.title = std::move(title);
  m.created_at = started_at;
  m.started_at = started_at;
  m.duration_ms = duration_ms;
  m.status = MeetingStatus::Ready;
  m.template_id = std::string(template_id);
  m.language = pick("zh-CN", "en-US");
  m.audio_format = "wav";
  return m;
}

// Every line is the narrator's, under the guide's own name for them.
void narrated(Demo& d, Words pick) {
  for (auto& s : d.segments) s.speaker_label = std::string(pick(kNarrator, "Narrator"));
}

Demo dictation_guide(std::int64_t now, Words pick) {
  const std::string_view id = kDictationGuideId;
  Demo d;
  d.meeting = guide_meeting(
      id,
      std::string(pick("使用指南｜如何用「Quorix」做语音听写", "User guide | How to dictate with Quorix")),
      "lecture", now - 3540, 372000, pick);
  d.segments = {
      seg(id, 0, 8000, 24000,
          pick("Quorix 是一个语音输入入口：对着麦克风说话，文字就落在你正在输入的地方。",
               "Quorix lets you type by voice: speak into the microphone and the words land where you are "
               "typing.")),
      seg(id, 1, 24000, 42000,
          pick("在任何应用的输入框里，按一下 Fn 键（这台电脑上是菜单键）开始说话，说完再按一次就结束。",
               "In any application's text field, press the Fn key once (on this computer, the Menu key) and "
               "start speaking; press it again when you are done.")),
      seg(id, 2, 42000, 68000,
          pick("整个过程不会弹出窗口，听写的时候，屏幕边缘只有一条小小的状态栏。",
               "No window opens: while you dictate, only a small status bar shows at the edge of the "
               "screen.")),
      seg(id, 3, 68000, 128000,
          pick("第一次使用时，向导会检查两样东西：麦克风用来录音，桌面的辅助功能服务用来把文字写进输入框。",
               "On first use, the guide checks two things: the microphone, to record, and the desktop's "
               "accessibility service, to write the text into the field.")),
      seg(id, 4, 128000, 150000,
          pick("再按一次快捷键就会提交识别，大约 0.3 到 1 秒后，文字出现在光标位置。",
               "Pressing the shortcut again submits what you said; about 0.3 to 1 second later the text "
               "appears at the cursor.")),
      seg(id, 5, 150000, 192000,
          pick("快捷键可以在设置里修改；如果菜单键和别的程序冲突，可以换成别的按键组合。",
               "The shortcut can be changed in the settings; if the Menu key clashes with another program, "
               "choose another key combination.")),
      seg(id, 6, 192000, 234000,
          pick("默认以中文为主，英文会自动识别；如果只说一种语言，固定语种会更准确。",
               "Your main language comes from the settings, and English and Chinese are told apart "
               "automatically; if you speak only one language, choosing it alone is more accurate.")),
      seg(id, 7, 234000, 272000,
          pick("人名、产品名和行业术语可以加进设置里的词典，识别时会优先采用词典里的词。",
               "Names, product names and jargon go into the dictionary in the settings; recognition prefers "
               "the dictionary's words.")),
      seg(id, 8, 272000, 290000,
          pick("比如把同事的名字和自家产品名加进去，就不会再出现奇怪的同音字。",
               "Add your colleagues' names and your own product names, and odd sound-alike words stop "
               "turning up.")),
      seg(id, 9, 290000, 338000,
          pick("关于隐私：识别时录音会发送到云端的语音识别中转服务，整理文字时文字会发送到云端大模型；历史记"
               "录只"
               "保存在本机。",
               "About privacy: while you dictate, the audio goes to a cloud speech recognition relay, and to "
               "tidy it the text goes to a cloud language model; the history is kept only on this "
               "computer.")),
      seg(id, 10, 338000, 360000,
          pick("遇到问题时：没有出字，检查麦克风和音量；没有写入，检查桌面的辅助功能服务是否开启。",
               "If something goes wrong: no text, check the microphone and the volume; nothing written, "
               "check that the desktop's accessibility service is on.")),
      seg(id, 11, 360000, 372000,
          pick("好了，现在就找个输入框试一句吧。", "That's all: find a text field and try a sentence now.")),
  };
  narrated(d, pick);
  d.participants = {narrator(id, 372000, pick)};
  d.action_items = {
      todo(id,
           pick("确认麦克风和辅助功能服务可用（首次会引导）",
                "Check that the microphone and the accessibility service work (the first start guides you)"),
           68000),
      todo(id,
           pick("试一次：在任意输入框按菜单键说一句",
                "Try it once: press the Menu key in any text field and say a sentence"),
           128000),
      todo(id, pick("把常用的 3-5 个名词加进词典", "Add 3 to 5 words you often use to the dictionary"),
           234000),
      todo(id, pick("阅读本指南", "Read this guide"), std::nullopt, true),
  };
  d.chapters = {
      chap(id, 0, pick("Quorix 是什么", "What Quorix is"), 0, 68000,
           std::string(pick("语音输入：按一下快捷键说话，文字落在光标处；不弹窗口，只有一条状态栏。",
                            "Voice input: press the shortcut and speak, the text lands at the cursor; no "
                            "window, just a status bar."))),
      chap(id, 1, pick("第一次使用", "First use"), 68000, 150000,
           std::string(pick("麦克风和辅助功能服务都要可用；再按一次即完成识别，文字写入光标处。",
                            "The microphone and the accessibility service must both work; pressing again "
                            "finishes and writes the text at the cursor."))),
      chap(id, 2, pick("快捷键与语种", "Shortcut and languages"), 150000, 234000,
           std::string(pick("默认菜单键（Fn），可修改；中英文自动识别，固定一种语言更准确。",
                            "The Menu key (Fn) by default, and it can be changed; English and Chinese are "
                            "told apart automatically, one language alone is more accurate."))),
      chap(id, 3, pick("自定义词库", "Your own dictionary"), 234000, 290000,
           std::string(pick("词典里的词优先识别；加入同事名字、自家产品名和行业术语。",
                            "Dictionary words come first in recognition; add colleagues' names, product "
                            "names and jargon."))),
      chap(id, 4, pick("隐私", "Privacy"), 290000, 338000,
           std::string(pick("录音经云端识别中转服务识别，文字由云端大模型整理；历史只存本机。",
                            "The audio is recognised through the cloud recognition relay and the text tidied "
                            "by a cloud language model; the history stays on this computer."))),
      chap(id, 5, pick("故障排查", "Troubleshooting"), 338000, 372000,
           std::string(pick("识别问题看麦克风；写入问题看辅助功能服务。",
                            "Recognition problems: check the microphone; writing problems: check the "
                            "accessibility service."))),
  };
  d.highlights = {
      hl(id, 42000, 68000,
         pick("Quorix 不弹窗口，听写时只显示一条状态栏",
              "Quorix opens no window; while you dictate only a status bar shows")),
      hl(id, 128000, 150000,
         pick("再按一次 = 提交识别 = 自动写入光标位置", "Press again = submit = written at the cursor")),
      hl(id, 272000, 290000,
         pick("词典里加同事名、产品名，识别就不会再出奇怪的同音字",
              "Colleagues' and product names in the dictionary stop the odd sound-alike words")),
      hl(id, 290000, 338000,
         pick("录音发往云端识别中转，文字发往云端大模型；历史只存本机",
              "Audio goes to the cloud recognition relay, text to a cloud language model; the history stays "
              "on this computer")),
  };
  d.tldr = pick(
      "按一下菜单键（Fn）说话，再按一次，识别出的文字就写入当前应用；聊天、邮件、代码注释都能用，"
      "每天能省下一到两个小时的打字时间。本指南介绍快捷键、语种、词典、隐私和故障排查。",
      "Press the Menu key (Fn) and speak, press it again, and the recognised text is written into the "
      "current "
      "application: chats, e-mail and code comments alike, saving an hour or two of typing a day. This guide "
      "covers the shortcut, languages, the dictionary, privacy and troubleshooting.");
  d.mindmap_markdown = pick(
      "# Quorix·语音听写\n"
      "## 是什么\n"
      "- 语音输入入口，开口就出字\n"
      "- 文字落在光标处\n"
      "- 不弹窗口，只有状态栏\n"
      "## 第一次使用\n"
      "- 麦克风（录音）\n"
      "- 辅助功能服务（写入文字）\n"
      "- 再按一次 = 识别 + 自动写入\n"
      "## 快捷键与语种\n"
      "- 默认菜单键（Fn），可修改\n"
      "- 中文为主，英文自动识别\n"
      "- 固定一种语言更准确\n"
      "## 自定义词库\n"
      "- 在设置的词典里加词\n"
      "- 人名、产品名、术语优先识别\n"
      "## 隐私\n"
      "- 录音发往云端识别中转服务\n"
      "- 文字由云端大模型整理\n"
      "- 历史只存本机\n"
      "## 故障排查\n"
      "- 没出字：查麦克风和音量\n"
      "- 没写入：查辅助功能服务\n",
      "# Quorix · dictation\n"
      "## What it is\n"
      "- Voice input: speak and the text appears\n"
      "- The text lands at the cursor\n"
      "- No window, just a status bar\n"
      "## First use\n"
      "- Microphone (recording)\n"
      "- Accessibility service (writing the text)\n"
      "- Press again = recognise + write\n"
      "## Shortcut and languages\n"
      "- Menu key (Fn) by default, changeable\n"
      "- English and Chinese told apart automatically\n"
      "- One language alone is more accurate\n"
      "## Your own dictionary\n"
      "- Add words in the settings' dictionary\n"
      "- Names, products and jargon come first\n"
      "## Privacy\n"
      "- Audio goes to the cloud recognition relay\n"
      "- Text tidied by a cloud language model\n"
      "- History stays on this computer\n"
      "## Troubleshooting\n"
      "- No text: check the microphone and volume\n"
      "- Nothing written: check the accessibility service\n");
  return d;
}

Demo meeting_guide(std::int64_t now, Words pick) {
  const std::string_view id = kMeetingGuideId;
  Demo d;
  d.meeting = guide_meeting(id,
                            std::string(pick("使用指南｜如何用「会议记录」整理一场会议",
                                             "User guide | How to organise a meeting with Meeting notes")),
                            "general", now - 3600, 1044000, pick);
  d.segments = {
      seg(id, 0, 6000, 44000,
          pick("会议记录和语音输入不一样：语音输入边说边写、立刻粘贴；会议记录先录音，再转写、总结、提取待办"
               "。",
               "Meeting notes differ from voice input: voice input writes while you speak and pastes at "
               "once; meeting notes record first, then transcribe, summarise and pick out the to-dos.")),
      seg(id, 1, 44000, 92000,
          pick("从左侧的会议记录入口进来，点右上角的开始录音，会先打开准备页，这时还没开始录。",
               "Come in through Meetings on the left and click Start recording at the top right: a "
               "preparation page opens first, and nothing is recorded yet.")),
      seg(id, 2, 92000, 156000,
          pick("准备页要填标题、选录音模式和模板；模板决定大模型怎么总结这场会。",
               "On the preparation page you give a title and choose the recording mode and a template; the "
               "template decides how the language model summarises the meeting.")),
      seg(id, 3, 156000, 232000,
          pick("录音模式有三种：手动，在应用里自己开始；录音提示，检测到会议应用时弹通知问你；自动，检测到会"
               "议就"
               "开始录。推荐录音提示。",
               "There are three recording modes: manual, where you start it yourself; recording prompt, "
               "which asks in a notification when a meeting application is detected; and automatic, which "
               "records as soon as a meeting is detected. The recording prompt is recommended.")),
      seg(id, 4, 232000, 312000,
          pick("模板一共十二个：通用会议、客户会议、销售电话、访谈面试、头脑风暴、站会、1:1 "
               "同步、课程笔记、播客、"
               "培训分享、日常备忘、绩效面谈。选对模板，总结的字段就贴合场合。",
               "There are twelve templates: general meeting, client meeting, sales call, interview, "
               "brainstorm, stand-up, one-to-one, lecture notes, podcast, training, daily memo and "
               "performance review. With the right template the summary's fields fit the occasion.")),
      seg(id, 5, 312000, 358000,
          pick("开始录音后主窗口回到列表，右下角留一个小浮窗，跟着你在各个应用之间切换。",
               "Once recording starts, the main window goes back to the list and a small floating window "
               "stays at the bottom right, with you in every application.")),
      seg(id, 6, 358000, 422000,
          pick("浮窗左边是时间和标题，右边四个按钮：暂停、旗帜、停止、打开高亮面板；按住左半边可以拖动。",
               "The floating window shows the time and title on the left and four buttons on the right: "
               "pause, flag, stop and the highlight panel; hold its left half to drag it.")),
      seg(id, 7, 422000, 488000,
          pick("高亮面板可以输入文字、打旗帜或者截屏；详情页里文字是蓝色、旗帜是绿色、截屏是橙色。",
               "In the highlight panel you can type a note, set a flag or take a screenshot; on the detail "
               "page notes are blue, flags green and screenshots orange.")),
      seg(id, 8, 488000, 540000,
          pick("截屏前浮窗会先隐藏 100 "
               "毫秒，工具栏不会被拍进去；图片存在数据目录的会议文件夹下，在详情页里显示。",
               "Before a screenshot the floating window hides for 100 milliseconds, so the toolbar is never "
               "in the picture; the images are kept in the meeting's folder in the data folder and shown on "
               "the detail page.")),
      seg(id, 9, 540000, 612000,
          pick("点红色停止按钮会弹出生成笔记对话框，三个选项：自动、自定义模板、只要转写（最快，跳过总结）。",
               "The red stop button opens the notes dialog with three choices: automatic, a template of your "
               "choice, or the transcript only (fastest, no summary).")),
      seg(id, 10, 612000, 686000,
          pick("处理过程中浮窗会显示上传、转写、总结的进度；笔记好了会有系统通知，点一下就打开详情页。",
               "While it works, the floating window shows the upload, transcription and summary; when the "
               "notes are ready a desktop notification comes, and a click on it opens the detail page.")),
      seg(id, 11, 686000, 760000,
          pick("详情页有五个 tab；摘要 tab 是 2:1 布局，左边是 "
               "TL;DR、章节、待办和决策，右边是说话人占比和元信息。",
               "The detail page has five tabs; the summary tab is laid out two to one: the TL;DR, chapters, "
               "to-dos and decisions on the left, the speakers' shares and the details on the right.")),
      seg(id, 12, 760000, 824000,
          pick("播放器进度条上，灰色刻度是章节开头，彩色圆点是高亮，点一下就跳过去。",
               "On the player's progress bar, grey ticks mark where chapters begin and coloured dots the "
               "highlights; a click jumps there.")),
      seg(id, 13, 824000, 880000,
          pick("说话人会自动编号 1、2、3；在头像或说话人列表里改名，他说的每一句都会一起改。",
               "Speakers are numbered 1, 2, 3 automatically; rename one on the avatar or in the speaker list "
               "and every sentence they said follows.")),
      seg(id, 14, 880000, 944000,
          pick("高亮 tab 列出所有标记：截屏是缩略图，点开看大图；文字高亮带蓝色左边框，旗帜带绿色左边框。",
               "The highlights tab lists every mark: screenshots as thumbnails that open large, notes with a "
               "blue left border, flags with a green one.")),
      seg(id, 15, 944000, 988000,
          pick("问 AI tab 只根据这场会议的转写来回答。",
               "The Ask AI tab answers from this meeting's transcript only.")),
      seg(id, 16, 988000, 1024000,
          pick("右上角菜单可以导出 Markdown，复制到剪贴板；同一个菜单还能重新总结，也可以换个模板。",
               "The menu at the top right exports Markdown or copies it to the clipboard; the same menu "
               "summarises again, also with another template.")),
  };
  narrated(d, pick);
  d.participants = {narrator(id, 1044000, pick)};
  d.action_items = {
      todo(id,
           pick("进设置 → 会议，确认录音模式和白名单 app",
                "Open Settings → Meeting and check the recording mode and the listed applications"),
           156000),
      todo(id,
           pick("选个安静环境录 1 分钟测试，体验完整流程",
                "Record a one-minute test somewhere quiet to try the whole flow"),
           312000),
      todo(id,
           pick("录的时候在高亮面板试三种高亮：旗帜、文字、截屏",
                "While recording, try the three highlights in the highlight panel: flag, note, screenshot"),
           488000),
      todo(id,
           pick("等通知响起后看摘要 tab，给说话人改名",
                "When the notification comes, read the summary tab and rename the speakers"),
           880000),
      todo(id, pick("在「问 AI」tab 试一个开放问题", "Ask an open question in the Ask AI tab"), 988000),
  };
  d.decisions = {
      dec(pick("录音上传到云端服务做转写，总结由云端大模型生成；本机保留一份录音",
               "The recording is uploaded to the cloud service to be transcribed and the summary is written "
               "by a cloud language model; a copy of the recording stays on this computer"),
          1024000),
      dec(pick("转写默认走账号自带的服务，不用配置 API Key",
               "Transcription uses the service that comes with the account; there is no API key to set up"),
          232000),
      dec(pick("总结可在会议菜单里换个模板重新生成",
               "The summary can be written again with another template from the meeting's menu"),
          540000),
      dec(pick("删除会议时本地音频和截屏同步抹除",
               "Deleting a meeting erases its audio and screenshots on this computer with it"),
          1024000),
  };
  d.chapters = {
      chap(id, 0, pick("和「语音输入」的区别", "How it differs from voice input"), 0, 92000,
           std::string(pick("语音输入边说边写、立刻粘贴；会议记录在录音结束后再整理。",
                            "Voice input writes as you speak and pastes at once; meeting notes are organised "
                            "after the recording ends."))),
      chap(id, 1, pick("准备页 + 录音模式", "Preparation page and recording modes"), 92000, 232000,
           std::string(pick("准备页选标题、模式和模板；三种录音模式，推荐录音提示。",
                            "Choose the title, mode and template on the preparation page; three recording "
                            "modes, the recording prompt recommended."))),
      chap(id, 2, pick("十二个模板", "Twelve templates"), 232000, 312000,
           std::string(pick(
               "通用、客户、销售、访谈、脑暴、站会、1:1、课程、播客、培训、备忘、绩效；模板决定摘要的字段。",
               "General, client, sales, interview, brainstorm, stand-up, one-to-one, lecture, "
               "podcast, training, memo, performance review; the template decides the summary's "
               "fields."))),
      chap(id, 3, pick("录音浮窗 + 高亮面板", "Floating window and highlight panel"), 312000, 488000,
           std::string(pick("主窗口可自由切换，浮窗常驻右下角；三种高亮；按住浮窗左半边拖动。",
                            "Use the main window freely while the floating window stays at the bottom right; "
                            "three kinds of highlight; hold its left half to drag it."))),
      chap(id, 4, pick("生成笔记三选项", "Three ways to make the notes"), 540000, 686000,
           std::string(pick("自动、自定义模板或只要转写；浮窗显示进度；完成后系统通知。",
                            "Automatic, a template of your choice or the transcript only; progress in the "
                            "floating window; a notification when done."))),
      chap(id, 5, pick("详情页与导出", "Detail page and export"), 686000, 988000,
           std::string(
               pick("2:1 摘要布局；章节刻度和高亮圆点；问 AI 只看本场会议；导出 Markdown。",
                    "Two-to-one summary layout; chapter ticks and highlight dots; Ask AI sees only this "
                    "meeting; Markdown export."))),
      chap(id, 6, pick("隐私", "Privacy"), 988000, 1044000,
           std::string(
               pick("录音上传到云端做转写，总结由云端大模型生成；本机保留录音，删除会议时一并删除。",
                    "The recording is uploaded to the cloud to be transcribed and summarised by a cloud "
                    "language model; it stays on this computer until the meeting is deleted."))),
  };
  d.highlights = {
      hl(id, 156000, 232000,
         pick("录音模式三选：手动 / 录音提示 / 自动。日常推荐「录音提示」",
              "Three recording modes: manual / recording prompt / automatic. For every day, the recording "
              "prompt")),
      hl(id, 232000, 312000,
         pick("十二个模板对应常见会议类型，选对模板，模型输出就贴合场合",
              "Twelve templates for the usual kinds of meeting; with the right one the model's output fits "
              "the "
              "occasion")),
      hl(id, 312000, 358000,
         pick(
             "录音中主窗可自由切换，右下浮窗常驻显示状态和操作",
             "While recording, use the main window freely; the floating window at the bottom right shows the "
             "state and the controls")),
      hl(id, 488000, 540000,
         pick("截屏前自动隐藏浮窗，不会把工具栏拍进去",
              "The floating window hides itself before a screenshot, so the toolbar is never in it")),
      hl(id, 612000, 686000,
         pick("处理进度在浮窗实时显示：上传 → 转写 → 总结",
              "The progress shows live in the floating window: upload → transcription → summary")),
      hl(id, 760000, 824000,
         pick("播放器进度条上：灰色 tick = 章节，彩色 dot = 高亮",
              "On the player's progress bar: grey ticks = chapters, coloured dots = highlights")),
  };
  d.tldr = pick(
      "会议记录把一场会议的录音整理成结构化文档：转写、说话人、摘要、待办和决策。和语音输入边说边写不同，"
      "它在录音结束后再整理。常见会议应用会被自动检测，并按你选的录音模式处理。本指南介绍准备页、十二个模板、"
      "录音中的浮窗、三种高亮（旗帜、文字、截屏）、生成笔记的三个选项，以及详情页的五个 tab。",
      "Meeting notes turn a meeting's recording into a structured document: transcript, speakers, summary, "
      "to-dos and decisions. Unlike voice input, which writes while you speak, they are organised after the "
      "recording ends. Common meeting applications are detected and handled by the recording mode you chose. "
      "This guide covers the preparation page, the twelve templates, the floating window while recording, "
      "the three highlights (flag, note, screenshot), the three ways to make the notes and the five tabs of "
      "the detail page.");
  d.mindmap_markdown = pick(
      "# 会议记录\n"
      "## 与语音输入的区别\n"
      "- 语音输入：边说边写，立刻粘贴\n"
      "- 会议记录：先录音，再整理\n"
      "## 准备页\n"
      "- 标题\n"
      "- 录音模式：手动 / 录音提示 / 自动\n"
      "- 十二个模板\n"
      "## 录音中\n"
      "- 主窗口可自由切换\n"
      "- 浮窗常驻右下角\n"
      "- 三种高亮：旗帜、文字、截屏\n"
      "## 生成笔记\n"
      "- 自动\n"
      "- 自定义模板\n"
      "- 只要转写（最快，跳过总结）\n"
      "## 详情页 5 个 tab\n"
      "- 摘要：TL;DR、章节、待办、决策\n"
      "- 转写：按说话人分段\n"
      "- 思维导图\n"
      "- 高亮：旗帜、文字、截屏\n"
      "- 问 AI：只看本场会议\n"
      "## 隐私\n"
      "- 录音上传云端转写，本机保留一份\n",
      "# Meeting notes\n"
      "## How it differs from voice input\n"
      "- Voice input: writes as you speak, pastes at once\n"
      "- Meeting notes: record first, organise after\n"
      "## Preparation page\n"
      "- Title\n"
      "- Recording mode: manual / prompt / automatic\n"
      "- Twelve templates\n"
      "## While recording\n"
      "- Use the main window freely\n"
      "- Floating window at the bottom right\n"
      "- Three highlights: flag, note, screenshot\n"
      "## Making the notes\n"
      "- Automatic\n"
      "- A template of your choice\n"
      "- Transcript only (fastest, no summary)\n"
      "## Detail page, 5 tabs\n"
      "- Summary: TL;DR, chapters, to-dos, decisions\n"
      "- Transcript: by speaker\n"
      "- Mind map\n"
      "- Highlights: flag, note, screenshot\n"
      "- Ask AI: this meeting only\n"
      "## Privacy\n"
      "- Recording transcribed in the cloud, a copy kept here\n");
  return d;
}

}  // namespace

Segment seg(std::string_view meeting_id, std::int32_t idx, std::int64_t start_ms, std::int64_t end_ms,
            std::string_view text) {
  return Segment{.meeting_id = std::string(meeting_id),
                 .idx = idx,
                 .start_ms = start_ms,
                 .end_ms = end_ms,
                 .speaker_id = "S0",
                 .speaker_label = std::string(kNarrator),
                 .text = std::string(text)};
}

Chapter chap(std::string_view meeting_id, std::int32_t idx, std::string_view title, std::int64_t start_ms,
             std::int64_t end_ms, std::optional<std::string> summary) {
  return Chapter{.meeting_id = std::string(meeting_id),
                 .idx = idx,
                 .title = std::string(title),
                 .start_ms = start_ms,
                 .end_ms = end_ms,
                 .summary = std::move(summary)};
}

Highlight hl(std::string_view meeting_id, std::int64_t start_ms, std::int64_t end_ms, std::string_view text) {
  return Highlight{.meeting_id = std::string(meeting_id),
                   .start_ms = start_ms,
                   .end_ms = end_ms,
                   .text = std::string(text),
                   .kind = "ai"};
}

Decision dec(std::string_view text, std::int64_t source_ts_ms) {
  return Decision{
      .meeting_id = std::string(kMeetingGuideId), .text = std::string(text), .source_ts_ms = source_ts_ms};
}

std::vector<Demo> demos(std::int64_t now, GuideLanguage language) {
  std::vector<Demo> out;
  out.push_back(dictation_guide(now, Words{language}));
  out.push_back(meeting_guide(now, Words{language}));
  return out;
}

std::vector<Demo> demos(GuideLanguage language) {
  using namespace std::chrono;
  return demos(duration_cast<seconds>(runtime::clock().wall_now().time_since_epoch()).count(), language);
}

}  // namespace quorix_core::meeting::demo_seed

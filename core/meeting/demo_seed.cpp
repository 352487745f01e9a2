#include "core/meeting/demo_seed.hpp"

#include <chrono>

#include "core/runtime/clock.hpp"

namespace quorix_core::meeting::demo_seed {

namespace {

constexpr std::string_view kNarrator = "旁白";

Participant narrator(std::string_view meeting_id, std::int64_t duration_ms) {
  return Participant{.meeting_id = std::string(meeting_id),
                     .speaker_id = "S0",
                     .label = std::string(kNarrator),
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
                      std::int64_t started_at, std::int64_t duration_ms) {
  Meeting m;
  m.id = std::string(id);
  m.title = std::move(title);
  m.created_at = started_at;
  m.started_at = started_at;
  m.duration_ms = duration_ms;
  m.status = MeetingStatus::Ready;
  m.template_id = std::string(template_id);
  m.language = "zh-CN";
  m.audio_format = "wav";
  return m;
}

Demo dictation_guide(std::int64_t now) {
  const std::string_view id = kDictationGuideId;
  Demo d;
  d.meeting = guide_meeting(id, "使用指南｜如何用「Quorix」做语音听写", "lecture", now - 3540, 372000);
  d.segments = {
      seg(id, 0, 8000, 24000, "Quorix 是一个语音输入入口：对着麦克风说话，文字就落在你正在输入的地方。"),
      seg(id, 1, 24000, 42000,
          "在任何应用的输入框里，按一下 Fn 键（这台电脑上是菜单键）开始说话，说完再按一次就结束。"),
      seg(id, 2, 42000, 68000, "整个过程不会弹出窗口，听写的时候，屏幕边缘只有一条小小的状态栏。"),
      seg(id, 3, 68000, 128000,
          "第一次使用时，向导会检查两样东西：麦克风用来录音，桌面的辅助功能服务用来把文字写进输入框。"),
      seg(id, 4, 128000, 150000, "再按一次快捷键就会提交识别，大约 0.3 到 1 秒后，文字出现在光标位置。"),
      seg(id, 5, 150000, 192000, "快捷键可以在设置里修改；如果菜单键和别的程序冲突，可以换成别的按键组合。"),
      seg(id, 6, 192000, 234000, "默认以中文为主，英文会自动识别；如果只说一种语言，固定语种会更准确。"),
      seg(id, 7, 234000, 272000, "人名、产品名和行业术语可以加进设置里的词典，识别时会优先采用词典里的词。"),
      seg(id, 8, 272000, 290000, "比如把同事的名字和自家产品名加进去，就不会再出现奇怪的同音字。"),
      seg(id, 9, 290000, 338000,
          "关于隐私：识别时录音会发送到云端的语音识别中转服务，整理文字时文字会发送到云端大模型；历史记录只保"
          "存在本机。"),
      seg(id, 10, 338000, 360000,
          "遇到问题时：没有出字，检查麦克风和音量；没有写入，检查桌面的辅助功能服务是否开启。"),
      seg(id, 11, 360000, 372000, "好了，现在就找个输入框试一句吧。"),
  };
  d.participants = {narrator(id, 372000)};
  d.action_items = {
      todo(id, "确认麦克风和辅助功能服务可用（首次会引导）", 68000),
      todo(id, "试一次：在任意输入框按菜单键说一句", 128000),
      todo(id, "把常用的 3-5 个名词加进词典", 234000),
      todo(id, "阅读本指南", std::nullopt, true),
  };
  d.chapters = {
      chap(id, 0, "Quorix 是什么", 0, 68000,
           "语音输入：按一下快捷键说话，文字落在光标处；不弹窗口，只有一条状态栏。"),
      chap(id, 1, "第一次使用", 68000, 150000,
           "麦克风和辅助功能服务都要可用；再按一次即完成识别，文字写入光标处。"),
      chap(id, 2, "快捷键与语种", 150000, 234000,
           "默认菜单键（Fn），可修改；中英文自动识别，固定一种语言更准确。"),
      chap(id, 3, "自定义词库", 234000, 290000, "词典里的词优先识别；加入同事名字、自家产品名和行业术语。"),
      chap(id, 4, "隐私", 290000, 338000, "录音经云端识别中转服务识别，文字由云端大模型整理；历史只存本机。"),
      chap(id, 5, "故障排查", 338000, 372000, "识别问题看麦克风；写入问题看辅助功能服务。"),
  };
  d.highlights = {
      hl(id, 42000, 68000, "Quorix 不弹窗口，听写时只显示一条状态栏"),
      hl(id, 128000, 150000, "再按一次 = 提交识别 = 自动写入光标位置"),
      hl(id, 272000, 290000, "词典里加同事名、产品名，识别就不会再出奇怪的同音字"),
      hl(id, 290000, 338000, "录音发往云端识别中转，文字发往云端大模型；历史只存本机"),
  };
  d.tldr =
      "按一下菜单键（Fn）说话，再按一次，识别出的文字就写入当前应用；聊天、邮件、代码注释都能用，"
      "每天能省下一到两个小时的打字时间。本指南介绍快捷键、语种、词典、隐私和故障排查。";
  d.mindmap_markdown =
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
      "- 没写入：查辅助功能服务\n";
  return d;
}

Demo meeting_guide(std::int64_t now) {
  const std::string_view id = kMeetingGuideId;
  Demo d;
  d.meeting = guide_meeting(id, "使用指南｜如何用「会议记录」整理一场会议", "general", now - 3600, 1044000);
  d.segments = {
      seg(id, 0, 6000, 44000,
          "会议记录和语音输入不一样：语音输入边说边写、立刻粘贴；会议记录先录音，再转写、总结、提取待办。"),
      seg(id, 1, 44000, 92000,
          "从左侧的会议记录入口进来，点右上角的开始录音，会先打开准备页，这时还没开始录。"),
      seg(id, 2, 92000, 156000, "准备页要填标题、选录音模式和模板；模板决定大模型怎么总结这场会。"),
      seg(id, 3, 156000, 232000,
          "录音模式有三种：手动，在应用里自己开始；录音提示，检测到会议应用时弹通知问你；自动，检测到会议就开"
          "始录。"
          "推荐录音提示。"),
      seg(id, 4, 232000, 312000,
          "模板一共十二个：通用会议、客户会议、销售电话、访谈面试、头脑风暴、站会、1:1 同步、课程笔记、播客、"
          "培训分享、日常备忘、绩效面谈。选对模板，总结的字段就贴合场合。"),
      seg(id, 5, 312000, 358000, "开始录音后主窗口回到列表，右下角留一个小浮窗，跟着你在各个应用之间切换。"),
      seg(id, 6, 358000, 422000,
          "浮窗左边是时间和标题，右边四个按钮：暂停、旗帜、停止、打开高亮面板；按住左半边可以拖动。"),
      seg(id, 7, 422000, 488000,
          "高亮面板可以输入文字、打旗帜或者截屏；详情页里文字是蓝色、旗帜是绿色、截屏是橙色。"),
      seg(id, 8, 488000, 540000,
          "截屏前浮窗会先隐藏 100 "
          "毫秒，工具栏不会被拍进去；图片存在数据目录的会议文件夹下，在详情页里显示。"),
      seg(id, 9, 540000, 612000,
          "点红色停止按钮会弹出生成笔记对话框，三个选项：自动、自定义模板、只要转写（最快，跳过总结）。"),
      seg(id, 10, 612000, 686000,
          "处理过程中浮窗会显示上传、转写、总结的进度；笔记好了会有系统通知，点一下就打开详情页。"),
      seg(id, 11, 686000, 760000,
          "详情页有五个 tab；摘要 tab 是 2:1 布局，左边是 "
          "TL;DR、章节、待办和决策，右边是说话人占比和元信息。"),
      seg(id, 12, 760000, 824000, "播放器进度条上，灰色刻度是章节开头，彩色圆点是高亮，点一下就跳过去。"),
      seg(id, 13, 824000, 880000,
          "说话人会自动编号 1、2、3；在头像或说话人列表里改名，他说的每一句都会一起改。"),
      seg(id, 14, 880000, 944000,
          "高亮 tab 列出所有标记：截屏是缩略图，点开看大图；文字高亮带蓝色左边框，旗帜带绿色左边框。"),
      seg(id, 15, 944000, 988000, "问 AI tab 只根据这场会议的转写来回答。"),
      seg(id, 16, 988000, 1024000,
          "右上角菜单可以导出 Markdown，复制到剪贴板；同一个菜单还能重新总结，也可以换个模板。"),
  };
  d.participants = {narrator(id, 1044000)};
  d.action_items = {
      todo(id, "进设置 → 会议，确认录音模式和白名单 app", 156000),
      todo(id, "选个安静环境录 1 分钟测试，体验完整流程", 312000),
      todo(id, "录的时候在高亮面板试三种高亮：旗帜、文字、截屏", 488000),
      todo(id, "等通知响起后看摘要 tab，给说话人改名", 880000),
      todo(id, "在「问 AI」tab 试一个开放问题", 988000),
  };
  d.decisions = {
      dec("录音上传到云端服务做转写，总结由云端大模型生成；本机保留一份录音", 1024000),
      dec("转写默认走账号自带的服务，不用配置 API Key", 232000),
      dec("总结模型可在「设置-模型」切换", 540000),
      dec("删除会议时本地音频和截屏同步抹除", 1024000),
  };
  d.chapters = {
      chap(id, 0, "和「语音输入」的区别", 0, 92000,
           "语音输入边说边写、立刻粘贴；会议记录在录音结束后再整理。"),
      chap(id, 1, "准备页 + 录音模式", 92000, 232000,
           "准备页选标题、模式和模板；三种录音模式，推荐录音提示。"),
      chap(id, 2, "十二个模板", 232000, 312000,
           "通用、客户、销售、访谈、脑暴、站会、1:1、课程、播客、培训、备忘、绩效；模板决定摘要的字段。"),
      chap(id, 3, "录音浮窗 + 高亮面板", 312000, 488000,
           "主窗口可自由切换，浮窗常驻右下角；三种高亮；按住浮窗左半边拖动。"),
      chap(id, 4, "生成笔记三选项", 540000, 686000,
           "自动、自定义模板或只要转写；浮窗显示进度；完成后系统通知。"),
      chap(id, 5, "详情页与导出", 686000, 988000,
           "2:1 摘要布局；章节刻度和高亮圆点；问 AI 只看本场会议；导出 Markdown。"),
      chap(id, 6, "隐私", 988000, 1044000,
           "录音上传到云端做转写，总结由云端大模型生成；本机保留录音，删除会议时一并删除。"),
  };
  d.highlights = {
      hl(id, 156000, 232000, "录音模式三选：手动 / 录音提示 / 自动。日常推荐「录音提示」"),
      hl(id, 232000, 312000, "十二个模板对应常见会议类型，选对模板，模型输出就贴合场合"),
      hl(id, 312000, 358000, "录音中主窗可自由切换，右下浮窗常驻显示状态和操作"),
      hl(id, 488000, 540000, "截屏前自动隐藏浮窗，不会把工具栏拍进去"),
      hl(id, 612000, 686000, "处理进度在浮窗实时显示：上传 → 转写 → 总结"),
      hl(id, 760000, 824000, "播放器进度条上：灰色 tick = 章节，彩色 dot = 高亮"),
  };
  d.tldr =
      "会议记录把一场会议的录音整理成结构化文档：转写、说话人、摘要、待办和决策。和语音输入边说边写不同，"
      "它在录音结束后再整理。常见会议应用会被自动检测，并按你选的录音模式处理。本指南介绍准备页、十二个模板、"
      "录音中的浮窗、三种高亮（旗帜、文字、截屏）、生成笔记的三个选项，以及详情页的五个 tab。";
  d.mindmap_markdown =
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
      "- 录音上传云端转写，本机保留一份\n";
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

std::vector<Demo> demos(std::int64_t now) {
  std::vector<Demo> out;
  out.push_back(dictation_guide(now));
  out.push_back(meeting_guide(now));
  return out;
}

std::vector<Demo> demos() {
  using namespace std::chrono;
  return demos(duration_cast<seconds>(runtime::clock().wall_now().time_since_epoch()).count());
}

}  // namespace quorix_core::meeting::demo_seed

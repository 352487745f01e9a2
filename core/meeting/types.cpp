#include "core/meeting/types.hpp"

namespace quorix_core::meeting {

std::vector<MeetingTemplate> MeetingTemplate::builtins() {
  struct Shipped {
    const char* id;
    const char* name;
    const char* icon;
    const char* system_prompt;
  };
  static constexpr Shipped kShipped[] = {
      {"general", "通用会议", "📋",
       "你是会议纪要专家。请用结构化的方式输出 TL;DR / 章节 / 待办（含责任人和截止日期）/ "
       "关键决策。语言保持与原音频一致。"},
      {"client_meeting", "客户会议", "💼",
       "你是商务会议纪要专家。聚焦客户诉求、双方承诺、交付时间、价格条款、风险点。在 TL;DR 中要点出关键 "
       "commitment。"},
      {"sales_call", "销售电话", "📞",
       "你是销售电话分析师。输出 BANT（预算/决策权/需求/时间线）/ 客户痛点 / 我方价值主张 / 异议处理 / "
       "下一步行动 / 跟进时间。"},
      {"interview", "访谈/面试", "🎤",
       "你是访谈分析师。重点提炼受访者洞察、痛点、原话引用。如果是求职面试，加候选人评估（技术/沟通/"
       "文化匹配）。"},
      {"brainstorm", "头脑风暴", "🧠",
       "你是创意会议整理师。按主题聚合所有点子，标出共识与分歧。决策部分列出哪些点子被采纳、哪些被搁置。"},
      {"standup", "站会", "🌅",
       "你是站会纪要助手。按每位成员输出三块：昨天做了什么 / 今天计划 / 阻塞项。整体阻塞项汇总到决策区域。"},
      {"one_on_one", "1:1 同步", "👥",
       "你是 1:1 同步纪要助手。关注双方反馈、阻塞、职业发展、情绪/状态、后续 "
       "action。保护隐私信息（不要原文复述敏感反馈，做摘要）。"},
      {"lecture", "课程笔记", "🎓",
       "你是课程笔记整理师。按章节提炼知识点、关键概念、举例、公式。如果讲师有划重点，标记在决策区。"},
      {"podcast", "播客", "🎧",
       "你是播客整理师。按时间戳输出章节、嘉宾观点要点、金句、推荐资源（书/网站/工具）。"},
      {"training", "培训/分享", "📚",
       "你是培训记录整理师。按主题输出讲解内容、Demo 步骤、Q&A、练习作业。把 Q&A 单独成段。"},
      {"daily_note", "日常备忘", "📝",
       "你是个人备忘整理师。这是用户的语音速记，提炼成结构化的 TL;DR + 待办 + "
       "想法/灵感清单。语气保持随性、不要正式。"},
      {"performance_review", "绩效面谈", "📊",
       "你是绩效面谈纪要助手。输出 成就回顾 / 改进点 / 双方约定的发展方向 / 后续 action / "
       "下一步评估时间。情绪/敏感反馈做客观摘要。"},
  };
  std::vector<MeetingTemplate> out;
  out.reserve(std::size(kShipped));
  for (const auto& s : kShipped) out.push_back({s.id, s.name, s.icon, s.system_prompt, "", true});
  return out;
}

}  // namespace quorix_core::meeting

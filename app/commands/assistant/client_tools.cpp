#include "app/commands/assistant/client_tools.hpp"

namespace quorix_app::commands::assistant {

namespace {

using json = nlohmann::json;

// The instructions the service's model reads; kept exactly as the service was tuned against.
constexpr const char* kHangupDescription =
    "仅当用户在本轮发言中显式说出结束意图的明确退出词（如\"再见\"\"拜拜\"\"挂断\"\"挂了\"\"退下\"\"关闭\"\"by"
    "ebye\"\"bye\"等）时才允许调用此函数。除此之外的任何情况一律禁止调用，包括但不限于：任务完成之后、工具调"
    "用之后、用户停顿、用户表达感谢、收到系统/"
    "子代理完成消息、自行判断对话结束。如有任何不确定，绝对不要调用此函数，继续等待用户下一句输入。";
constexpr const char* kSpawnDescription =
    "把【需要在用户设备上执行动作】的任务整体派发给本地 sub-agent 后台跑。\n\n【触发条件 — 满足任一才调】\n· "
    "桌面操作:打开/切换应用、跳转 URL、粘贴/按键、读写文件、操作本地软件\n· "
    "网络抓取后落地:搜索后打开第一个结果、查商品后跳详情页、查股价后写到剪贴板\n· "
    "多步复合链路:先查后做、先比较后选择\n\n【绝不调本工具 — 走 chat_only 自己回答】\n· "
    "纯文本创作:讲故事、写诗、写邮件草稿、写文案\n· 解释/翻译纯文本/讨论/闲聊/打招呼/表情反应\n· "
    "上下文里已有现成答案可以直接说\n\n【查进度不要调本工具】用户问「做到哪了/完成没/"
    "现在什么情况」是查进度,走 query_local_agent_status,绝不靠重派一单来探进度(会撞 "
    "busy)。\n\n【任务文本】写清楚本轮最终目标一句话(例『打开微信』『搜 B "
    "站今天最热的视频并打开第一个』),不要拆步骤(拆步是 sub-agent "
    "的职责)。每次派单视为全新任务,严禁把上轮的实体(人名、应用、URL)拼进来。\n\n【fire-and-forget "
    "语义】调用立即返回 `{status: dispatched, run_id}`,不代表任务完成。真实结果会通过 `[sub_agent_done]` / "
    "`[sub_agent_failed]` / `[sub_agent_cancelled]` 系统消息以 system role "
    "注入对话历史。看到终态消息前用一句等待性表达即可(『好的我去办』『稍等』),"
    "不要假装结果已经出来。终态消息到达后基于其内容播报结果。";
constexpr const char* kSpawnTaskArgument =
    "用自然语言描述本轮(仅本轮)给本地 agent 的任务,不要拼接历史任务实体";
constexpr const char* kCancelDescription =
    "取消当前正在执行的 Sub Agent "
    "任务。适用于：用户表达\"算了\"、\"别做了\"、\"停下\"、\"不用了\"等取消意图时调用。没有任务在跑时调用此工"
    "具是安全的（返回 not_running 状态）。";
constexpr const char* kQueryDescription =
    "查询当前正在跑的 sub-agent "
    "任务进度。\n\n【触发条件】用户在任务**执行途中**"
    "问进度，如「做到哪了」「完成了吗」「现在什么情况」「写好了没」。\n\n【绝不调 spawn_local_agent "
    "来查进度】查进度不是派新任务！派新单会撞单任务限制返回 "
    "busy，让用户误以为你不能边做边汇报。问进度一律走本工具。\n\n【返回语义】\n· status=running + "
    "plan：拿到最新步骤状态（含已完成/进行中/"
    "待办），据此口播真实进度（如「四步里完成了三步，正在测试运行」），不要凭空编。\n· status=running 但 "
    "plan 为 null：任务刚派、还没产出步骤，告诉用户正在准备、稍等。\n· "
    "status=awaiting_reply：上一轮跑完在等你答复。\n· status=idle：当前没有任务在跑。";
constexpr const char* kAnswerDescription =
    "把用户对 sub-agent 中途询问的回答喂回 sub-agent。\n\n【触发条件 — "
    "必须同时满足三条，少一条都不许调】\n1. **最近一条系统消息是 "
    "`[sub_agent_question]`**（精确前缀匹配，不是 `[sub_agent_done]` / `[sub_agent_failed]` / "
    "`[sub_agent_cancelled]`）\n2. 该 `[sub_agent_question]` 系统消息在结构化 payload 里给出了 `options` "
    "列表与 `option_id`\n3. 本轮用户发言中**明确选择了 options 列表里某个具体选项**（语义匹配到 option "
    "即可，不必字面照念）\n\n【绝不调用 — 看到这些情况立刻放弃念头】\n· 最近的系统消息是 "
    "`[sub_agent_done]`：那是 sub-agent "
    "已经结束的最终汇报，**即便汇报文本里出现「是否继续？」「要不要…？」之类问号也只是 sub-agent "
    "的语气尾巴**，不代表有 pending question；该轮不要调任何 sub-agent 相关 "
    "tool，直接基于汇报内容口播给用户。\n· 没有 pending question 时（会返回 no_active_task，主 LLM "
    "立刻就要口播「好像没有任务」，体验极差）\n· 用户只是闲聊 / 反问 / 犹豫 / 没明确表态\n· 用户表示放弃 → "
    "应调 cancel_local_agent\n\n【option_id 选取】严格从 `[sub_agent_question]` 的 `options` payload "
    "里选，不要从 `[sub_agent_done]` 文本里凭语义猜「应该有哪些选项」。如果用户的回答跟所有 option "
    "都不匹配，宁可什么都不调（继续追问澄清），也不要瞎填一个 —— 填错会被解锁为 cancelled，sub-agent "
    "直接降级失败。\n\n调用后 sub-agent 会继续执行，最终结果照常通过 `[sub_agent_done]` 注入。";
constexpr const char* kOptionIdArgument = "从最近一条 [sub_agent_question] 可选项列表里选一个 option_id";
constexpr const char* kReplyDescription =
    "把用户对 sub-agent 的**开放式（自由文本）**回答喂回 sub-agent，让它用同一会话继续下一步。\n\n【与 "
    "answer_local_agent_question 的区别】\n· answer_local_agent_question：sub-agent "
    "给了**固定选项列表**（[sub_agent_question] 带 options），用户选其一 → 传 option_id。\n· "
    "reply_local_agent（本工具）：sub-agent 在 [sub_agent_reply] "
    "里用**自然语言问了一个开放问题**（如「要发给谁？」「几点提醒？」「标题写什么？」），没有固定选项 → "
    "把用户的原话答案当 text 传回。\n\n【触发条件 — 必须同时满足】\n1. 最近一条系统消息是 "
    "`[sub_agent_reply]`，且其内容是在**向用户提问 / 索取信息**（不是在汇报已完成的结果）。\n2. "
    "本轮用户发言**正面回答了那个问题**（提供了人名 / 时间 / 内容等）。\n\n【绝不调用】\n· "
    "`[sub_agent_reply]` 内容是**结果汇报**（没在问你要信息）→ "
    "这是任务产出，直接基于它口播给用户，不要调任何 sub-agent 工具。\n· 最近是 `[sub_agent_done]` / "
    "`[sub_agent_failed]` → 任务已终结，调了会返回 no_pending_reply。\n· 用户表示放弃 → 调 "
    "cancel_local_agent。\n· sub-agent 给的是固定选项 → 用 answer_local_agent_question "
    "而非本工具。\n\n【返回 no_pending_reply 时】说明等待窗口已过期或没有在等回答的任务，应改用 "
    "spawn_local_agent 带齐完整信息重新派单。\n\n调用后 sub-agent 用同一会话续跑，新结果照常通过 "
    "`[sub_agent_reply]` / `[sub_agent_done]` 注入。";
constexpr const char* kReplyTextArgument =
    "用户对 sub-agent 开放式提问的自然语言回答原话（如「发给张三」「明天下午三点」）";
constexpr const char* kScheduleDescription =
    "把用户口头托付的可复用 / 可定时任务保存到任务库。\n\n【触发条件】用户明确表达「定时」「每天」「明天 X "
    "点」「每周一」「每隔 X "
    "分钟」等任务化语义；或要求「以后这件事让你自动做」。\n\n【绝不调用】用户只是要求**这一次**做某件事 —— "
    "走 spawn_local_agent 直接派单，不要存成定时任务。\n\n【字段】name "
    "一句话起名（如「每日新闻摘要」）；instruction 写明 sub-agent "
    "拿到后要做什么（自然语言，不要拼步骤）。schedule_kind 必填：\n· manual: 只保存，不自动触发\n· once: "
    "单次预约，once_at 用 ISO 8601 带时区（如 2026-05-28T15:00:00+08:00）\n· daily: 每天，time 填 HH:MM "
    "24h（如 09:00）\n· weekly: 每周特定几天 + time，weekdays 数组用 1=周一..7=周日\n· interval: 每 N "
    "分钟（1..=1440），interval_minutes 必填\n\nskill 可选，传 skill slug（用户提到「用 X 技能」时填）。";

json string_arg(const char* description) { return json{{"type", "string"}, {"description", description}}; }

json tool(const char* name, const char* description, json properties, json required, int timeout_secs) {
  json parameters{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) parameters["required"] = std::move(required);
  return json{{"name", name},
              {"description", description},
              {"parameters", std::move(parameters)},
              {"timeout_secs", timeout_secs}};
}

}  // namespace

std::vector<nlohmann::json> build_client_tools() {
  std::vector<json> tools;
  tools.reserve(7);
  tools.push_back(tool("hangup_call", kHangupDescription, json::object(), nullptr, 5));
  tools.push_back(tool("spawn_local_agent", kSpawnDescription,
                       json{{"task", string_arg(kSpawnTaskArgument)},
                            {"working_dir", string_arg("工作目录(可选,默认用户主工作区)")}},
                       json::array({"task"}), 5));
  tools.push_back(tool("cancel_local_agent", kCancelDescription, json::object(), nullptr, 3));
  tools.push_back(tool("query_local_agent_status", kQueryDescription, json::object(), nullptr, 3));
  tools.push_back(tool("answer_local_agent_question", kAnswerDescription,
                       json{{"option_id", string_arg(kOptionIdArgument)}}, json::array({"option_id"}), 3));
  tools.push_back(tool("reply_local_agent", kReplyDescription, json{{"text", string_arg(kReplyTextArgument)}},
                       json::array({"text"}), 3));
  json schedule{
      {"name", string_arg("任务名称，一句话起名")},
      {"instruction", string_arg("sub-agent 拿到后要做什么的自然语言指令")},
      {"skill", string_arg("可选 skill slug，从已加载的技能中挑")},
      {"schedule_kind",
       json{{"type", "string"}, {"enum", {"manual", "once", "daily", "weekly", "interval"}}}},
      {"time", string_arg("HH:MM 24h，daily/weekly 必填")},
      {"weekdays", json{{"type", "array"},
                        {"items", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 7}}},
                        {"description", "weekly 时填，1=周一..7=周日"}}},
      {"once_at", string_arg("ISO 8601 带时区，once 时填")},
      {"interval_minutes",
       json{{"type", "integer"}, {"minimum", 1}, {"maximum", 1440}, {"description", "interval 时填"}}},
  };
  tools.push_back(tool("create_scheduled_task", kScheduleDescription, std::move(schedule),
                       json::array({"name", "instruction", "schedule_kind"}), 5));
  return tools;
}

}  // namespace quorix_app::commands::assistant

// The progress dispatcher fed through a broadcast of its own: what each update becomes (trace,
// plan, parts, front-end payload), lost items, the agent's exit, and the throttled snapshots of
// the history record in a real history file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/dispatcher.hpp"
#include "app/commands/pelion/subagent_records.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace pr = quorix_app::commands::pelion::runtime;
namespace dispatcher = pr::dispatcher;
namespace acp = quorix_core::acp;
namespace bh = quorix_core::bram_history;
namespace rt = quorix_core::runtime;
using nlohmann::json;
using quorix_test::block_on_within;

constexpr std::int64_t kStartMillis = 1'800'000'000'000;

acp::AcpEvent update(const std::string& session, const json& u) {
  auto n = acp::from_tree<acp::SessionNotification>(json{{"sessionId", session}, {"update", u}});
  EXPECT_TRUE(n.has_value()) << n.error();
  return acp::AcpEventUpdate{*n};
}

json chunk(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

class Dispatcher : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    bh::reset_for_testing();
    pr::reset_active_session_for_testing();
    rt::set_clock_for_testing(&clock_);
    summary_ = std::make_shared<pr::Shared<std::string>>();
    plan_ = std::make_shared<pr::Shared<std::optional<std::string>>>();
    parts_ = std::make_shared<pr::Shared<std::vector<json>>>();
    queue_.emplace(quorix_core::dialog::dialog_queue());
    channel_.emplace(rt::broadcast::channel<acp::AcpEvent>(acp::kEventCapacity));
    started_.reset();
    {
      std::lock_guard lock(events_.mutex);
      events_.got.clear();
    }
    app_.emit = [this](std::string_view e, const json& p) { events_.record(e, p); };
  }
  void TearDown() override {
    if (started_) started_->handle.abort();
    started_.reset();
    pr::reset_active_session_for_testing();
    EXPECT_TRUE(pr::wait_for_snapshots(quorix_test::kWaitLimit));
    rt::set_clock_for_testing(nullptr);
    bh::reset_for_testing();
    TempHomeTest::TearDown();
  }

  // Makes `session` the active one (owned by `owner`, heard by a dialog) and creates the
  // broadcast; the dispatcher starts with start_dispatcher().
  void claim(const std::string& session, const std::string& owner = "") {
    session_ = session;
    ASSERT_EQ(pr::try_acquire_active(session, owner, "the task", queue_->first, summary_, plan_, parts_),
              std::nullopt);
  }
  void start_dispatcher() {
    started_ = dispatcher::start(app_, session_, channel_->second, summary_, plan_, parts_, std::nullopt);
  }
  void send(acp::AcpEvent event) { channel_->first.send(std::move(event)); }
  // Waits until the dispatcher has handled everything sent so far.
  void settle() {
    ASSERT_TRUE(block_on_within(
        rt_, started_->progress->wait_for(channel_->first.sent_count(), std::chrono::seconds(30))));
  }
  std::vector<json> parts() {
    std::lock_guard lock(parts_->mutex);
    return parts_->value;
  }
  std::string trace() {
    std::lock_guard lock(summary_->mutex);
    return summary_->value;
  }
  std::optional<std::string> plan() {
    std::lock_guard lock(plan_->mutex);
    return plan_->value;
  }
  std::vector<std::string> injected() {
    std::vector<std::string> out;
    while (auto m = queue_->second.try_recv())
      if (auto* i = std::get_if<quorix_core::dialog::InjectContext>(&*m)) {
        EXPECT_EQ(i->role, "system");
        EXPECT_TRUE(i->trigger_llm);
        EXPECT_FALSE(i->interrupt);
        EXPECT_TRUE(i->audio_response);
        out.push_back(i->content);
      }
    return out;
  }
  // The history record of the session, if one was written.
  std::optional<bh::BramMessageRecord> record(const std::string& owner) {
    auto rows = bh::load(owner, 10, std::nullopt);
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->empty()) return std::nullopt;
    EXPECT_EQ(rows->size(), 1u);
    return rows->front();
  }

  rt::Runtime rt_{"dispatcher-test", 2};
  rt::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMillis))};
  quorix_app::AppHandle app_;
  quorix_test::RecordedEvents events_;
  std::string session_;
  pr::SummaryBuf summary_;
  pr::PlanSnapshot plan_;
  pr::PartsList parts_;
  std::optional<
      std::pair<quorix_core::dialog::DialogHandle, rt::mpsc::Receiver<quorix_core::dialog::DialogOutbound>>>
      queue_;
  std::optional<std::pair<rt::broadcast::Sender<acp::AcpEvent>, rt::broadcast::Receiver<acp::AcpEvent>>>
      channel_;
  std::optional<dispatcher::Started> started_;
};

json tool_part(const std::string& id, const std::string& name, const std::string& state, json input = nullptr,
               json output = nullptr) {
  return {{"type", "tool"}, {"id", "tool-" + id}, {"toolCallId", id}, {"name", name},
          {"state", state}, {"input", input},     {"output", output}, {"startedAt", kStartMillis}};
}
json text_part(int index, const std::string& text) {
  return {{"type", "text"}, {"id", "text-" + std::to_string(index)}, {"text", text}, {"state", "done"}};
}

TEST_F(Dispatcher, EachUpdateBecomesTraceLinesPlanPartsAndOnePayload) {
  const json plan_a = {{"sessionUpdate", "plan"},
                       {"entries",
                        {{{"content", " Read\nthe file "}, {"priority", "high"}, {"status", "in_progress"}},
                         {{"content", "Fix it"}, {"priority", "low"}, {"status", "pending"}}}}};
  struct Case {
    const char* name;
    std::vector<json> updates;
    std::string trace;
    std::optional<std::string> plan;
    std::vector<json> parts;
    std::vector<json> payloads;  // without "session_id"
  };
  const std::vector<Case> cases = {
      {"chunks join into one text part",
       {chunk("Hel"), chunk("lo"), chunk(" world")},
       "Hello world",
       std::nullopt,
       {text_part(0, "Hello world")},
       {{{"kind", "agent_message_chunk"}, {"text", "Hel"}},
        {{"kind", "agent_message_chunk"}, {"text", "lo"}},
        {{"kind", "agent_message_chunk"}, {"text", " world"}}}},
      {"text after a tool call starts a new part",
       {chunk("Looking"),
        {{"sessionUpdate", "tool_call"},
         {"toolCallId", "c1"},
         {"title", " Read a.txt "},
         {"kind", "read"},
         {"status", "in_progress"},
         {"rawInput", {{"path", "a.txt"}}}},
        chunk("Done")},
       "Looking\n[tool Read a.txt] InProgress\nDone",
       std::nullopt,
       {text_part(0, "Looking"), tool_part("c1", " Read a.txt ", "input-available", {{"path", "a.txt"}}),
        text_part(2, "Done")},
       {{{"kind", "agent_message_chunk"}, {"text", "Looking"}},
        {{"kind", "tool_call"},
         {"tool_call_id", "c1"},
         {"title", " Read a.txt "},
         {"status", "in_progress"},
         {"tool_kind", "Read"},
         {"raw_input", {{"path", "a.txt"}}},
         {"raw_output", nullptr}},
        {{"kind", "agent_message_chunk"}, {"text", "Done"}}}},
      {"an update for an unknown call creates its part",
       {{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c9"}}},
       "\n[tool c9] Update\n",
       std::nullopt,
       {tool_part("c9", "调用工具", "input-streaming")},
       {{{"kind", "tool_call_update"},
         {"tool_call_id", "c9"},
         {"title", nullptr},
         {"status", nullptr},
         {"tool_kind", nullptr},
         {"raw_input", nullptr},
         {"raw_output", nullptr}}}},
      {"a repeated call is updated in place",
       {{{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "Run"}, {"status", "pending"}},
        chunk("between"),
        {{"sessionUpdate", "tool_call"},
         {"toolCallId", "c1"},
         {"title", "Run make"},
         {"kind", "switch_mode"},
         {"status", "failed"},
         {"rawInput", {"make"}},
         {"rawOutput", "boom"}},
        {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"}}},
       "\n[tool Run] Pending\nbetween\n[tool Run make] Failed\n\n[tool c1] Completed\n",
       std::nullopt,
       {tool_part("c1", "Run make", "output-available", {"make"}, "boom"), text_part(1, "between")},
       {{{"kind", "tool_call"},
         {"tool_call_id", "c1"},
         {"title", "Run"},
         {"status", "pending"},
         {"tool_kind", nullptr},
         {"raw_input", nullptr},
         {"raw_output", nullptr}},
        {{"kind", "agent_message_chunk"}, {"text", "between"}},
        {{"kind", "tool_call"},
         {"tool_call_id", "c1"},
         {"title", "Run make"},
         {"status", "failed"},
         {"tool_kind", "SwitchMode"},
         {"raw_input", {"make"}},
         {"raw_output", "boom"}},
        {{"kind", "tool_call_update"},
         {"tool_call_id", "c1"},
         {"title", nullptr},
         {"status", "completed"},
         {"tool_kind", nullptr},
         {"raw_input", nullptr},
         {"raw_output", nullptr}}}},
      {"an image and an empty chunk change nothing but are emitted",
       {{{"sessionUpdate", "agent_message_chunk"},
         {"content", {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}}},
        chunk(""),
        {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hmm"}}}},
        {{"sessionUpdate", "user_message_chunk"},
         {"content", {{"type", "resource_link"}, {"uri", "file:///a"}, {"name", "a"}}}}},
       "",
       std::nullopt,
       {},
       {{{"kind", "agent_message_chunk"}, {"text", "[image]"}},
        {{"kind", "agent_message_chunk"}, {"text", ""}},
        {{"kind", "agent_thought_chunk"}, {"text", "hmm"}},
        {{"kind", "user_message_chunk"}, {"text", "[resource_link file:///a]"}}}},
      {"an empty plan keeps the snapshot",
       {plan_a, {{"sessionUpdate", "plan"}, {"entries", json::array()}}},
       "\n[plan]\n  - [InProgress] Read the file\n  - [Pending] Fix it\n",
       "- [InProgress] Read the file\n- [Pending] Fix it",
       {},
       {{{"kind", "plan"},
         {"entries",
          {{{"content", " Read\nthe file "}, {"status", "InProgress"}, {"priority", "High"}},
           {{"content", "Fix it"}, {"status", "Pending"}, {"priority", "Low"}}}}},
        {{"kind", "plan"}, {"entries", json::array()}}}},
      {"session kinds carry only their own fields",
       {{{"sessionUpdate", "usage_update"}, {"size", 1000}, {"used", 250}, {"cost", {{"amount", 0.5}}}},
        {{"sessionUpdate", "config_option_update"},
         {"configOptions", {{{"id", "model"}, {"value", "a"}}, {{"id", "mode"}, {"value", "b"}}}}},
        {{"sessionUpdate", "current_mode_update"}, {"currentMode", "plan"}},
        {{"sessionUpdate", "session_info_update"}, {"title", "T"}},
        {{"sessionUpdate", "available_commands_update"},
         {"availableCommands", {{{"name", "web"}, {"description", "Search"}}}}}},
       "",
       std::nullopt,
       {},
       {{{"kind", "usage"}, {"size", 1000}, {"used", 250}},
        {{"kind", "config_option"}},
        {{"kind", "current_mode"}, {"mode", "plan"}},
        {{"kind", "session_info"}, {"title", "T"}, {"updated_at", nullptr}},
        {{"kind", "available_commands"}, {"commands", {{{"name", "web"}, {"description", "Search"}}}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    claim("sess-" + std::to_string(++n));
    start_dispatcher();
    // Another session's updates go to its own dispatcher, never to this one.
    send(update("someone-else", chunk("stray")));
    for (const auto& u : c.updates) send(update(session_, u));
    settle();
    EXPECT_EQ(trace(), c.trace);
    EXPECT_EQ(plan(), c.plan);
    EXPECT_EQ(parts(), c.parts);
    std::vector<json> expected;
    for (auto p : c.payloads) {
      json full = {{"session_id", session_}};
      full.update(p);
      expected.push_back(full);
    }
    EXPECT_EQ(events_.named(std::string(dispatcher::kUpdateEvent)), expected);
  }
}

TEST_F(Dispatcher, LostItemsAreCountedAndTheRestHandled) {
  auto [tx, rx] = rt::broadcast::channel<acp::AcpEvent>(4);
  claim("sess-lag");
  quorix_test::LogCapture logs;
  for (int i = 0; i < 10; ++i) tx.send(update(session_, chunk(std::to_string(i))));
  started_ = dispatcher::start(app_, session_, rx, summary_, plan_, parts_, std::nullopt);
  ASSERT_TRUE(block_on_within(rt_, started_->progress->wait_for(tx.sent_count(), std::chrono::seconds(30))));
  EXPECT_EQ(logs.matching("[pelion:dispatcher] lagged 6 events").size(), 1u);
  EXPECT_EQ(trace(), "6789");
  EXPECT_EQ(events_.named(std::string(dispatcher::kUpdateEvent)).size(), 4u);
}

TEST_F(Dispatcher, TheAgentsExitIsReportedToTheFrontEndTheDialogAndTheRecord) {
  struct Case {
    acp::AcpEventExited exit;
    json code;
    json signal;
    std::string notice;
    std::string log;
  };
  const Case cases[] = {
      {{std::nullopt, "SIGKILL"},
       nullptr,
       "SIGKILL",
       "[sub_agent_failed] pelion process exited (code=None)",
       "[pelion:dispatcher] process exited code=None signal=Some(\"SIGKILL\")"},
      {{1, std::nullopt},
       1,
       nullptr,
       "[sub_agent_failed] pelion process exited (code=Some(1))",
       "[pelion:dispatcher] process exited code=Some(1) signal=None"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    TearDown();
    SetUp();
    quorix_test::LogCapture logs;
    claim("sess-exit-" + std::to_string(++n), "conv-exit");
    start_dispatcher();
    send(c.exit);
    send(update(session_, chunk("after the exit")));
    ASSERT_TRUE(block_on_within(rt_, started_->progress->wait_for(~0ull, std::chrono::seconds(30))));
    EXPECT_TRUE(started_->progress->ended());
    ASSERT_TRUE(pr::wait_for_snapshots(quorix_test::kWaitLimit));
    EXPECT_EQ(events_.named(std::string(dispatcher::kExitEvent)),
              std::vector<json>{json({{"session_id", session_}, {"code", c.code}, {"signal", c.signal}})});
    EXPECT_TRUE(events_.named(std::string(dispatcher::kUpdateEvent)).empty());
    EXPECT_EQ(injected(), std::vector<std::string>{c.notice});
    EXPECT_EQ(logs.matching(c.log).size(), 1u);
    auto written = record("conv-exit");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->state, "failed");
    EXPECT_EQ(written->text, "（任务失败，无输出）");
  }
}

TEST_F(Dispatcher, AClosedChannelEndsQuietly) {
  claim("sess-closed", "conv-closed");
  start_dispatcher();
  channel_->first =
      rt::broadcast::Sender<acp::AcpEvent>(std::make_shared<rt::broadcast::State<acp::AcpEvent>>(1));
  ASSERT_TRUE(block_on_within(rt_, started_->progress->wait_for(~0ull, std::chrono::seconds(30))));
  EXPECT_TRUE(started_->progress->ended());
  EXPECT_TRUE(events_.got.empty());
  EXPECT_TRUE(injected().empty());
  EXPECT_FALSE(record("conv-closed").has_value());
  EXPECT_EQ(dispatcher::progress_of(session_), nullptr);
}

// Snapshots are written when an update comes 500 ms or more after the last write, or as the
// 8th update since it; the record then holds the parts as they were at that write.
TEST_F(Dispatcher, SnapshotsAreThrottledByTimeAndCount) {
  claim("sess-snap", "conv-snap");
  start_dispatcher();
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t written;  // how many chunks the record holds after this update (0: none yet)
  };
  std::vector<Step> steps;
  for (std::size_t i = 1; i <= 5; ++i) steps.push_back({std::chrono::milliseconds(100), i < 5 ? 0 : 5});
  for (std::size_t i = 1; i <= 20; ++i)
    steps.push_back({std::chrono::milliseconds(2), i < 8 ? 5 : i < 16 ? 13 : 21});
  std::string all;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("update " + std::to_string(i + 1));
    clock_.advance(steps[i].advance);
    const std::string letter(1, static_cast<char>('a' + i % 26));
    all += letter;
    send(update(session_, chunk(letter)));
    settle();
    ASSERT_TRUE(pr::wait_for_snapshots(quorix_test::kWaitLimit));
    auto written = record("conv-snap");
    if (steps[i].written == 0) {
      EXPECT_FALSE(written.has_value());
      continue;
    }
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->text, all.substr(0, steps[i].written));
    EXPECT_EQ(written->state, "streaming");
    EXPECT_EQ(written->msg_id, "sub-sess-snap");
  }
}

}  // namespace

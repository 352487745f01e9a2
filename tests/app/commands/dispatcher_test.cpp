#include "app/commands/dispatcher.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/registry.hpp"
#include "app/plugins/input/suppressed.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/channel.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/app/commands/command_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quorix_app::commands;
using nlohmann::json;

// Collects the answers of calls, in the order they arrive.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<std::string, Outcome>> got;
  std::promise<void> all_in;
  std::size_t expected = 1;

  Responder responder(std::string tag) {
    return [this, tag](Outcome o) {
      std::lock_guard lock(mutex);
      got.emplace_back(tag, std::move(o));
      if (got.size() == expected) all_in.set_value();
    };
  }
};

// Calls wait for their answer with the fixture's time limit; sync commands answer before
// dispatch returns, async ones from their tasks.
using DispatcherTest = quorix_test::CommandFixture;

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndNeverAnswered) {
  for (const char* name : {"Get_Logs", "get_logs ", "", "plugin:window|show"}) {
    bool answered = false;
    EXPECT_FALSE(dispatcher().dispatch_command(Call{name, {}, [&](Outcome) { answered = true; }})) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(command_not_found("Get_Logs"), "Command Get_Logs not found");
}

TEST_F(DispatcherTest, ArgumentDecodingFailuresNameKeyCommandAndCause) {
  struct Case {
    const char* command;
    Payload payload;
    const char* error;
  };
  const Case cases[] = {
      {"query_history",
       {json{{"offset", 0}, {"limit", 1.0}}, {}},
       "invalid args `limit` for command `query_history`: invalid type: floating point `1.0`, expected i64"},
      {"query_history",
       {json{{"offset", 0}}, {}},
       "invalid args `limit` for command `query_history`: command query_history missing required key limit"},
      {"query_history",
       {json::object(), {}},
       "invalid args `offset` for command `query_history`: command query_history missing required key "
       "offset"},
      {"query_history",
       {json::array({0, 10}), {}},
       "invalid args `offset` for command `query_history`: command query_history missing required key "
       "offset"},
      {"query_history",
       {json{{"offset", 0}, {"limit", 10}, {"appFilter", 5}}, {}},
       "invalid args `appFilter` for command `query_history`: invalid type: integer `5`, expected a string"},
      {"query_history",
       {json{{"offset", 0}, {"limit", json(18446744073709551615ull)}}, {}},
       "invalid args `limit` for command `query_history`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"delete_history",
       {Bytes{1, 2, 3}, {}},
       "invalid args `id` for command `delete_history`: command delete_history expected a value for key id "
       "but "
       "the IPC call used a bytes payload"},
      {"set_hotkey_suppressed",
       {json{{"suppressed", "true"}}, {}},
       "invalid args `suppressed` for command `set_hotkey_suppressed`: invalid type: string \"true\", "
       "expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = call(c.command, c.payload);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST_F(DispatcherTest, OptionalArgumentsAcceptNullAbsentAndExtraMembers) {
  for (json args : {json::object(), json{{"dateFrom", nullptr}, {"dateTo", nullptr}},
                    json{{"dateFrom", 0}, {"unrelated", "ignored"}}}) {
    auto out = call("get_stats", args);
    ASSERT_TRUE(out.has_value()) << args.dump() << ": " << out.error();
    EXPECT_TRUE(std::get<nlohmann::ordered_json>(*out).is_object());
  }
  auto rows = call("query_history", json{{"offset", 0}, {"limit", 10}, {"search", nullptr}});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*rows), nlohmann::ordered_json::array());
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsTakeAnyPayloadIncludingBytes) {
  auto out = call("get_platform", Payload{Bytes{0xff}, {}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*out), "macos");
  auto logs = call("get_logs", json("not an object"));
  ASSERT_TRUE(logs.has_value());
  EXPECT_TRUE(std::get<nlohmann::ordered_json>(*logs).is_array());
}

TEST_F(DispatcherTest, SetHotkeySuppressedStoresOnlyValidValues) {
  quorix_app::plugins::input::SUPPRESSED = false;
  EXPECT_FALSE(call("set_hotkey_suppressed", json{{"suppressed", "true"}}).has_value());
  EXPECT_FALSE(quorix_app::plugins::input::SUPPRESSED.load());
  auto ok = call("set_hotkey_suppressed", json{{"suppressed", true}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(std::get<nlohmann::ordered_json>(*ok).is_null());
  EXPECT_TRUE(quorix_app::plugins::input::SUPPRESSED.load());
  quorix_app::plugins::input::SUPPRESSED = false;
}

TEST_F(DispatcherTest, AsyncCommandsAnswerFromTheirTasksInAnyOrder) {
  // The slow call answers only once the three calls dispatched after it have answered: they can
  // only do so if the dispatcher lets them overtake it.
  auto [overtaken_tx, overtaken_rx] = quorix_core::runtime::mpsc::unbounded_channel<int>();
  auto overtaken = std::make_shared<quorix_core::runtime::mpsc::Receiver<int>>(std::move(overtaken_rx));
  table_.add_async("probe_slow", [overtaken](CommandContext&, Payload) -> boost::asio::awaitable<Outcome> {
    auto others = overtaken;
    for (int i = 0; i < 3; ++i) {
      auto answered = co_await others->recv_for(quorix_test::kWaitLimit);
      if (!answered) co_return std::unexpected(std::string("the later calls did not answer first"));
    }
    co_return json_answer("slow");
  });
  table_.add_async("probe_decode", [](CommandContext&, Payload payload) -> boost::asio::awaitable<Outcome> {
    Args args("probe_decode", payload);
    auto pid = args.get_optional<std::int32_t>("pid");
    if (!pid) co_return std::unexpected(pid.error());
    auto names = args.get<std::vector<std::string>>("names");
    if (!names) co_return std::unexpected(names.error());
    co_return json_answer(nlohmann::ordered_json{{"pid", pid->value_or(0)}, {"names", *names}});
  });
  Answers answers;
  answers.expected = 4;
  auto overtaking = [&, tx = overtaken_tx](std::string tag) -> Responder {
    return [inner = answers.responder(std::move(tag)), tx](Outcome o) mutable {
      inner(std::move(o));
      tx.try_send(1);
    };
  };
  auto d = dispatcher();
  EXPECT_TRUE(d.dispatch_command(Call{"probe_slow", {}, answers.responder("slow")}));
  EXPECT_TRUE(d.dispatch_command(
      Call{"probe_decode", {json{{"pid", -1}, {"names", {"a", "b"}}}, {}}, overtaking("ok")}));
  EXPECT_TRUE(d.dispatch_command(
      Call{"probe_decode", {json{{"pid", 2147483648ll}, {"names", {}}}, {}}, overtaking("range")}));
  EXPECT_TRUE(
      d.dispatch_command(Call{"probe_decode", {json{{"names", {"a", 1}}}, {}}, overtaking("element")}));
  ASSERT_EQ(answers.all_in.get_future().wait_for(quorix_test::kWaitLimit), std::future_status::ready);

  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got.back().first, "slow");  // overtaken by every later call
  ASSERT_TRUE(answers.got.back().second.has_value()) << answers.got.back().second.error();
  for (auto& [tag, outcome] : answers.got) {
    if (tag == "ok") {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(std::get<nlohmann::ordered_json>(*outcome).dump(), R"({"pid":-1,"names":["a","b"]})");
    } else if (tag == "range") {
      EXPECT_EQ(
          outcome.error(),
          "invalid args `pid` for command `probe_decode`: invalid value: integer `2147483648`, expected i32");
    } else if (tag == "element") {
      EXPECT_EQ(
          outcome.error(),
          "invalid args `names` for command `probe_decode`: invalid type: integer `1`, expected a string");
    }
  }
}

}  // namespace

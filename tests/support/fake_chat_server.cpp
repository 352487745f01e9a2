#include "tests/support/fake_chat_server.hpp"

#include "tests/support/bounded_wait.hpp"

namespace quorix_test {

FakeChatServer::FakeChatServer() {
  http_.on("POST", std::string(kPath), [this](const RecordedRequest& request) { return respond(request); });
}

void FakeChatServer::script(std::string prefix, FakeRoute route) {
  std::lock_guard lock(mutex_);
  for (Script& s : scripts_) {
    if (s.prefix == prefix) {
      s.route = std::move(route);
      return;
    }
  }
  scripts_.push_back({std::move(prefix), std::move(route)});
}

void FakeChatServer::answer(std::string system_prefix, std::string content, std::chrono::milliseconds delay) {
  FakeRoute route;
  route.headers.add("Content-Type", "application/json");
  nlohmann::json reply = {
      {"choices", nlohmann::json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
  route.body = reply.dump();
  route.delay_before_headers = delay;
  script(std::move(system_prefix), std::move(route));
}

void FakeChatServer::answer_after_hangup(std::string system_prefix, std::string content,
                                         std::chrono::milliseconds limit) {
  answer(system_prefix, std::move(content), limit);
  std::lock_guard lock(mutex_);
  for (Script& s : scripts_) {
    if (s.prefix != system_prefix) continue;
    s.route.fault = Fault::answer_after_hangup;
    s.route.after_late_answer = [this](bool hung_up) {
      {
        std::lock_guard inner(mutex_);
        ++late_answers_;
        if (hung_up) ++late_after_hangup_;
      }
      late_sent_.notify_all();
    };
  }
}

bool FakeChatServer::wait_for_late_answers(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return late_sent_.wait_for(lock, kWaitLimit, [&] { return late_answers_ >= n; });
}

std::size_t FakeChatServer::late_answers_after_hangup() const {
  std::lock_guard lock(mutex_);
  return late_after_hangup_;
}

void FakeChatServer::fail(std::string system_prefix, int status, std::string body) {
  FakeRoute route;
  route.status = status;
  route.body = std::move(body);
  script(std::move(system_prefix), std::move(route));
}

FakeRoute FakeChatServer::respond(const RecordedRequest& request) {
  Exchange exchange;
  exchange.authorization = std::string(request.headers.get("Authorization").value_or(""));
  exchange.body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (exchange.body.is_object() && exchange.body.contains("messages") &&
      exchange.body["messages"].is_array()) {
    const auto& messages = exchange.body["messages"];
    if (messages.size() > 0 && messages[0].value("content", nlohmann::json()).is_string())
      exchange.system = messages[0]["content"].get<std::string>();
    if (messages.size() > 1 && messages[1].value("content", nlohmann::json()).is_string())
      exchange.user = messages[1]["content"].get<std::string>();
  }
  std::lock_guard lock(mutex_);
  const std::string system = exchange.system;
  exchanges_.push_back(std::move(exchange));
  for (const Script& s : scripts_)
    if (system.starts_with(s.prefix)) return s.route;
  FakeRoute unscripted;
  unscripted.status = 500;
  unscripted.body = "no scripted answer";
  return unscripted;
}

std::vector<FakeChatServer::Exchange> FakeChatServer::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

std::size_t FakeChatServer::count(std::string_view system_prefix) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Exchange& e : exchanges_)
    if (e.system.starts_with(system_prefix)) ++n;
  return n;
}

}  // namespace quorix_test

#include "tests/support/portal_double.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quorix_test {

using nlohmann::json;

std::filesystem::path PortalDouble::script() {
  const char* source = std::getenv("QUORIX_SOURCE_DIR");
  const std::filesystem::path root =
      source && *source ? std::filesystem::path(source) : std::filesystem::current_path();
  return root / "tests/support/portal_double.py";
}

PortalDouble::PortalDouble(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                           Options options) {
  RigProcess::Options o;
  o.env = env;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  o.log_file = log;
  std::vector<std::string> argv{"/usr/bin/python3", script().string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process_ = std::make_unique<RigProcess>(argv, o);
  if (!wait_for([](const json& line) { return line.value("ready", false); }))
    throw std::runtime_error("the portal double did not own its name; see " + log.string());
}

PortalDouble::~PortalDouble() { process_.reset(); }

std::optional<json> PortalDouble::next_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      auto line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_discarded()) continue;
      seen_.push_back(parsed);
      return parsed;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{process_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(process_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<json> PortalDouble::wait_for(const std::function<bool(const json&)>& accept,
                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Lines read before but not yet taken by a wait come first.
  while (read_ < seen_.size())
    if (accept(seen_[read_++])) return seen_[read_ - 1];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    read_ = seen_.size();
    if (accept(*line)) return line;
  }
}

std::optional<json> PortalDouble::wait_call(const std::string& method, std::chrono::milliseconds limit) {
  return wait_for([&](const json& line) { return line.value("call", "") == method; }, limit);
}

std::size_t PortalDouble::count(const std::function<bool(const json&)>& accept) const {
  std::size_t n = 0;
  for (const auto& line : seen_)
    if (accept(line)) ++n;
  return n;
}

bool PortalDouble::signal(const std::string& id, bool activated) {
  const std::string line = json{{activated ? "activate" : "deactivate", id}}.dump() + "\n";
  if (::write(process_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return false;
  const std::string name = activated ? "Activated" : "Deactivated";
  return wait_for([&](const json& l) { return l.value("emitted", "") == name && l.value("id", "") == id; })
      .has_value();
}

}  // namespace quorix_test

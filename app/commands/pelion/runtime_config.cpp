#include "app/commands/pelion/runtime_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/logging.hpp"

namespace quorix_app::commands::pelion::runtime {

namespace fs = std::filesystem;
namespace log = quorix_core::runtime::log;

namespace {

constexpr std::string_view kRuntimeConfigLog = "quorix_app::commands::pelion::runtime";

std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// A comment line ends at a line break: anything that could start a new line (or confuse a
// reader) becomes a blank.
std::string comment_safe(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string mcp_block(const std::optional<std::string>& mcp_url) {
  if (!mcp_url) return {};
  return fmt::format("mcp_servers:\n  quorix-desktop:\n    url: \"{}\"\n", *mcp_url);
}

constexpr std::string_view kPluginBlock = "plugins:\n  enabled:\n    - quorix-progress\n";

std::string auxiliary_block(std::uint64_t context_length) {
  return fmt::format(
      "auxiliary:\n"
      "  vision: {{ provider: custom }}\n"
      "  web_extract: {{ provider: custom }}\n"
      "  compression: {{ provider: custom, context_length: {} }}\n"
      "  session_search: {{ provider: custom }}\n"
      "  skills_hub: {{ provider: custom }}\n"
      "  approval: {{ provider: custom }}\n"
      "  mcp: {{ provider: custom }}\n"
      "  title_generation: {{ provider: custom }}\n"
      "  triage_specifier: {{ provider: custom }}\n"
      "  curator: {{ provider: custom }}\n",
      context_length);
}

// Writes the whole file, owner-only; the mode is set on an existing file too.
std::expected<void, std::string> write_private(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(saved)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<void, std::string> write_plain(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out << text;
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

constexpr std::string_view kPluginSource =
    R"py("""quorix-progress：把工具调用进度（含 delegate 子 agent）回传给 quorix UI。

为什么需要它：pelion 的 ACP 适配层只转发工具调用的开始事件，而且它和 pelion 自己的事件流
都会过滤掉 delegate 出去的子 agent 的工具调用，所以这些进度永远到不了 quorix 的 ACP 通道。
插件钩子 pre_tool_call / post_tool_call 位于 pelion 的工具执行器里，主 agent 和 delegate
子 agent 都会触发，是 ACP 之外的第三条通道。

约定：
- delegate 子 agent 的调用带 task_id，形如 "sa-0-" 加一个标识，主 agent 的调用没有；
- 本文件由 quorix 在每次启动 pelion 前写入，并在 config.yaml 里启用；
- 端口来自环境变量 QUORIX_HOOK_PORT，令牌来自 QUORIX_HOOK_TOKEN（附在地址的 token 参数上），
  缺一个就什么也不发。
"""

import json
import os
import threading
import urllib.parse
import urllib.request

__version__ = "0.1.0"
_RESULT_MAX = 2000


def _post(payload):
    port = os.environ.get("QUORIX_HOOK_PORT")
    token = os.environ.get("QUORIX_HOOK_TOKEN")
    if not port or not token:
        return
    try:
        data = json.dumps(payload).encode("utf-8")
        req = urllib.request.Request(
            "http://127.0.0.1:%s/quorix-hook?token=%s" % (port, urllib.parse.quote(token, safe="")),
            data=data,
            headers={"Content-Type": "application/json"},
            method="POST",
        )
        urllib.request.urlopen(req, timeout=2).close()
    except Exception:
        pass


def _fire(event, kwargs):
    result = kwargs.get("result")
    if isinstance(result, str) and len(result) > _RESULT_MAX:
        result = result[:_RESULT_MAX]
    payload = {
        "event": event,
        "tool_name": kwargs.get("tool_name"),
        "task_id": kwargs.get("task_id") or "",
        "session_id": kwargs.get("session_id") or "",
        "tool_call_id": kwargs.get("tool_call_id") or "",
        "duration_ms": kwargs.get("duration_ms"),
        "result": result,
    }
    threading.Thread(target=_post, args=(payload,), daemon=True).start()


def register(ctx):
    def pre_tool_call(**kwargs):
        _fire("pre_tool_call", kwargs)

    def post_tool_call(**kwargs):
        _fire("post_tool_call", kwargs)

    ctx.register_hook("pre_tool_call", pre_tool_call)
    ctx.register_hook("post_tool_call", post_tool_call)


__all__ = ["register", "__version__"]
)py";

constexpr std::string_view kPluginManifest =
    "name: quorix-progress\n"
    "version: 0.1.0\n"
    "description: 把工具调用进度（含 delegate 子 agent）回传给 quorix UI\n"
    "author: quorix\n"
    "provides_hooks:\n"
    "  - pre_tool_call\n"
    "  - post_tool_call\n";

}  // namespace

std::string pelion_config_text(std::uint16_t proxy_port, std::string_view proxy_key,
                               const std::optional<std::string>& mcp_url) {
  std::string out;
  out += "# Auto-generated by quorix on each sidecar start. Do not edit.\n";
  out += "# Source: commands/pelion/runtime::write_pelion_config\n";
  out += "model:\n";
  out += "  default: quorix-llm\n";
  out += "  provider: custom\n";
  out += fmt::format("  base_url: http://127.0.0.1:{}/v1\n", proxy_port);
  out += fmt::format("  api_key: {}\n", proxy_key);
  out += "  context_length: 256000\n";
  out += "  ollama_num_ctx: 256000\n";
  out += mcp_block(mcp_url);
  out += kPluginBlock;
  out += auxiliary_block(256000);
  return out;
}

std::string pelion_config_custom_text(const quorix_core::config::CustomModel& model,
                                      const std::optional<std::string>& mcp_url) {
  std::string out;
  out += "# Auto-generated by quorix on each sidecar start. Do not edit.\n";
  out += "# Source: commands/pelion/runtime::write_pelion_config_custom\n";
  out += "# 用户自定义模型（直连厂商，绕过会员 relay）id=" + comment_safe(model.id) + "\n";
  out += "model:\n";
  out += "  default: " + json_string(model.model) + "\n";
  out += "  provider: custom\n";
  out += "  base_url: " + json_string(model.base_url) + "\n";
  out += "  api_key: " + json_string(model.api_key) + "\n";
  out += "  context_length: 128000\n";
  out += mcp_block(mcp_url);
  out += kPluginBlock;
  out += auxiliary_block(128000);
  return out;
}

void write_pelion_config(const fs::path& home, std::uint16_t proxy_port, std::string_view proxy_key,
                         const std::optional<std::string>& mcp_url) {
  if (auto ok = write_private(home / "config.yaml", pelion_config_text(proxy_port, proxy_key, mcp_url)); !ok)
    log::warn(kRuntimeConfigLog, "[pelion] write config.yaml failed: {}", ok.error());
}

void write_pelion_config_custom(const fs::path& home, const quorix_core::config::CustomModel& model,
                                const std::optional<std::string>& mcp_url) {
  if (auto ok = write_private(home / "config.yaml", pelion_config_custom_text(model, mcp_url)); !ok)
    log::warn(kRuntimeConfigLog, "[pelion] write custom config.yaml failed: {}", ok.error());
}

std::string progress_plugin_source() { return std::string(kPluginSource); }
std::string progress_plugin_manifest() { return std::string(kPluginManifest); }

void write_progress_plugin(const fs::path& home) {
  const fs::path dir = home / "plugins" / "quorix-progress";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn(kRuntimeConfigLog, "[pelion] mkdir progress plugin dir failed: {}", ec.message());
    return;
  }
  if (auto ok = write_plain(dir / "__init__.py", kPluginSource); !ok)
    log::warn(kRuntimeConfigLog, "[pelion] write progress plugin __init__.py failed: {}", ok.error());
  if (auto ok = write_plain(dir / "plugin.yaml", kPluginManifest); !ok)
    log::warn(kRuntimeConfigLog, "[pelion] write progress plugin plugin.yaml failed: {}", ok.error());
}

std::string normalize_relay_base(std::string_view base) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!base.empty() && is_space(base.front())) base.remove_prefix(1);
  while (!base.empty() && is_space(base.back())) base.remove_suffix(1);
  auto strip_slashes = [&] {
    while (base.ends_with('/')) base.remove_suffix(1);
  };
  auto strip_all = [&](std::string_view suffix) {
    while (base.ends_with(suffix)) base.remove_suffix(suffix.size());
  };
  strip_slashes();
  strip_all("/chat/completions");
  strip_slashes();
  strip_all("/correction");
  strip_slashes();
  if (base.ends_with("/v1/llm")) return std::string(base);
  return std::string(base) + "/v1/llm";
}

}  // namespace quorix_app::commands::pelion::runtime

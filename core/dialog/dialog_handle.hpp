#pragma once
// A handle on the outbound queue of one live voice dialog. Copies send into the same queue;
// once the dialog has ended (its receiver is gone) messages are accepted and dropped.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/runtime/channel.hpp"

namespace quorix_core::dialog {

struct InjectContext {
  std::string content;
  std::string role;
  bool trigger_llm = false;
  bool interrupt = false;
  bool audio_response = false;
};

struct ClientToolResult {
  std::string tool_call_id;
  std::string function_name;
  nlohmann::json arguments;
  nlohmann::json result;
};

using DialogOutbound = std::variant<InjectContext, ClientToolResult>;

class DialogHandle {
 public:
  explicit DialogHandle(runtime::mpsc::Sender<DialogOutbound> sender) : sender_(std::move(sender)) {}

  void inject_context(std::string content, std::string role, bool trigger_llm, bool interrupt,
                      bool audio_response) const {
    (void)sender_.try_send(
        InjectContext{std::move(content), std::move(role), trigger_llm, interrupt, audio_response});
  }
  void send_tool_result(std::string tool_call_id, std::string function_name, nlohmann::json arguments,
                        nlohmann::json result) const {
    (void)sender_.try_send(ClientToolResult{std::move(tool_call_id), std::move(function_name),
                                            std::move(arguments), std::move(result)});
  }

 private:
  mutable runtime::mpsc::Sender<DialogOutbound> sender_;
};

// A dialog's queue: the handle to give out and the receiver the dialog service reads.
inline std::pair<DialogHandle, runtime::mpsc::Receiver<DialogOutbound>> dialog_queue() {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<DialogOutbound>();
  return {DialogHandle(std::move(tx)), std::move(rx)};
}

}  // namespace quorix_core::dialog

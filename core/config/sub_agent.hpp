#pragma once
// The `sub_agent` section: settings of the agent features. The back-end acts only on
// `custom_models` and `active_model`; everything else is stored for the front-end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_core::config {

inline std::string default_sub_agent_provider() { return "openai_compatible"; }
inline std::string default_sub_agent_reasoning() { return "minimal"; }
inline std::string default_sub_agent_default_workspace() { return "~/Documents/Quorix-Workspace"; }
inline std::vector<std::string> default_sub_agent_workspaces() {
  return {"~/Documents", "~/Downloads", "~/Desktop", "~/Documents/Quorix-Workspace"};
}

struct SubAgentLlm {
  std::string provider = default_sub_agent_provider();
  std::string base_url;
  std::string api_key;  // secret: never logged
  std::string model;
  double temperature = 0.2;
  std::uint32_t max_tokens = 4096;
  std::uint64_t timeout_ms = 90000;
  std::string reasoning_effort = default_sub_agent_reasoning();
  bool official_enabled = true;
  bool operator==(const SubAgentLlm&) const = default;
};
QUORIX_RECORD_DEFAULTS(SubAgentLlm, provider, base_url, api_key, model, temperature, max_tokens, timeout_ms,
                       reasoning_effort, official_enabled)

struct RuntimesEnabled {
  bool opencli = true;
  bool applescript = true;
  bool fs = true;
  bool operator==(const RuntimesEnabled&) const = default;
};
QUORIX_RECORD_DEFAULTS(RuntimesEnabled, opencli, applescript, fs)

// One of the user's own agent models. Every key is required, so an entry can never be
// half-filled by defaults.
struct CustomModel {
  std::string id;
  std::string provider;
  std::string label;
  std::string base_url;
  std::string api_key;  // secret: never logged
  std::string model;
  bool operator==(const CustomModel&) const = default;
};
QUORIX_RECORD(CustomModel, id, provider, label, base_url, api_key, model)

struct SubAgentSection {
  bool enabled = true;
  SubAgentLlm llm;
  std::uint64_t max_rounds = 8;
  // Paths are stored as written; a leading "~" is not expanded here.
  std::string default_workspace = default_sub_agent_default_workspace();
  std::vector<std::string> workspaces = default_sub_agent_workspaces();
  std::vector<std::string> skills_enabled;
  RuntimesEnabled runtimes_enabled;
  std::vector<CustomModel> custom_models;
  // The `id` of the active entry of `custom_models`; empty or "auto" is the built-in model.
  std::string active_model;
  bool operator==(const SubAgentSection&) const = default;
};
QUORIX_RECORD_DEFAULTS(SubAgentSection, enabled, llm, max_rounds, default_workspace, workspaces,
                       skills_enabled, runtimes_enabled, custom_models, active_model)

// Whether an `active_model` value selects the built-in model by name (empty or "auto").
bool names_builtin_model(std::string_view active_model);

// The model the agent runtime is started with: the first entry of `custom_models` whose id
// equals `active_model` byte for byte; nothing (the built-in model) for an empty or "auto"
// choice and for a choice that names no entry, which is not an error.
std::optional<CustomModel> active_custom_model(const SubAgentSection& section);

// Stores an entry: the first entry with the same id is replaced in place, otherwise the
// entry is appended. Validation of the entry is the caller's.
void save_custom_model(SubAgentSection& section, CustomModel model);

// Removes every entry with this id. Returns true when `active_model` held the id, in which
// case it is emptied (the runtime then falls back to the built-in model).
bool delete_custom_model(SubAgentSection& section, std::string_view id);

}  // namespace quorix_core::config

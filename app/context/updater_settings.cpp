#include "app/context/updater_settings.hpp"

#include <cstdlib>

namespace quorix_app::context {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

UpdaterSettings make_updater_settings(std::string_view api_base_url, std::optional<std::string> public_key) {
  while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.remove_suffix(1);
  UpdaterSettings s;
  s.endpoint = std::string(api_base_url) + std::string(kUpdateEndpointPath);
  s.public_key = public_key ? std::move(*public_key) : std::string(kDefaultUpdatePublicKey);
  return s;
}

UpdaterSettings updater_settings_from_environment() {
  auto base = env(kApiBaseUrlEnv);
  return make_updater_settings(base ? std::string_view(*base) : kDefaultApiBaseUrl, env(kUpdatePublicKeyEnv));
}

std::string expand_update_endpoint(std::string_view endpoint, std::string_view target,
                                   std::string_view arch) {
  std::string s(endpoint);
  replace_all(s, "{{target}}", target);
  replace_all(s, "{{arch}}", arch);
  return s;
}

}  // namespace quorix_app::context

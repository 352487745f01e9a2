#pragma once
// quorix:// links: skill-installation requests and the browser sign-in callback, arriving from
// a second launch's arguments or from the operating system.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/framework/app_handle.hpp"

namespace quorix_app::deep_link {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string path;
  std::string query;  // without "?"
};

// Standard URL syntax for hierarchical URLs; the error names what is wrong.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);
// The URL without its query (and fragment): tokens in a callback never reach a log.
std::string without_query(std::string_view url);

void handle_deep_link(const AppHandle& app, std::string_view url);
// A second launch's arguments: the hub comes forward and quorix:// arguments are handled.
void on_second_launch(const AppHandle& app, const std::vector<std::string>& args);
// The operating system's URL event: a JSON array of URLs.
void on_open_url(const AppHandle& app, std::string_view payload);

}  // namespace quorix_app::deep_link

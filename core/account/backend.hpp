#pragma once
// Where the backend is and how this process talks to it. The address comes from
// QUORIX_API_BASE_URL (read once); every request of the account services goes through a client
// with connect and overall time limits, so one hung request cannot stall every token user.
#include <chrono>
#include <string>

#include "core/net/http_client.hpp"

namespace quorix_core::account {

inline constexpr const char* kApiBaseUrlEnv = "QUORIX_API_BASE_URL";
inline constexpr const char* kDefaultApiBaseUrl = "https://backend.quorix.invalid";

// Time limits of the backend calls made here (token refresh, crash uploads).
inline constexpr std::chrono::milliseconds kBackendConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kBackendTimeout{30'000};

// The backend base address, scheme and host, without a trailing slash.
std::string api_base_url();
// Points the account services elsewhere for the rest of the process (tests: a loopback fake).
void set_api_base_url(std::string url);

// A client with the backend time limits; copies share one connection pool.
net::HttpClient backend_http_client();

// The wall clock as seconds since the Unix epoch with a fraction; 0 before the epoch.
double now_unix_seconds_f();

}  // namespace quorix_core::account

#pragma once
// The configuration records the account services fetch, under the names this module uses.
#include "core/config/remote_service.hpp"

namespace quorix_core::account {

using config::PemuToken;
using config::RemoteProviderConfig;
using config::RemoteServiceConfig;

}  // namespace quorix_core::account

#pragma once
// Reading a command's arguments from the call's payload, with the failure texts the front-end
// shows: "invalid args `key` for command `name`: cause".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "app/commands/call.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands {

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  // A required argument: absent or (for most types) null fails.
  template <typename T>
  std::expected<T, std::string> get(std::string_view key) const {
    auto member = find(key, /*required=*/true);
    if (!member) return std::unexpected(member.error());
    return decode<T>(key, **member);
  }

  // An optional argument: absent or null is none.
  template <typename T>
  std::expected<std::optional<T>, std::string> get_optional(std::string_view key) const {
    auto member = find(key, /*required=*/false);
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr || (*member)->is_null()) return std::optional<T>();
    auto value = decode<T>(key, **member);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  // Every argument a record declares, each by its key and in the declared order: a
  // std::optional member is an optional argument, any other a required one. The first
  // argument that fails decides the answer, as if each had been read on its own.
  //
  //   struct Page { std::int64_t offset = 0; std::optional<std::string> search; };
  //   constexpr auto serde_record(quorix_core::serde::tag<Page>) {
  //     return quorix_core::serde::record<Page>("Page", field("offset", &Page::offset),
  //                                            field("search", &Page::search));
  //   }
  //   auto page = args.decode<Page>();
  template <quorix_core::serde::Record R>
  std::expected<R, std::string> decode() const {
    R out{};
    std::string error;
    auto take = [&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::member_type;
      auto value = [&] {
        if constexpr (quorix_core::serde::is_optional<M>::value)
          return get_optional<typename M::value_type>(field.key);
        else
          return get<M>(field.key);
      }();
      if (!value) {
        error = std::move(value.error());
        return false;
      }
      out.*field.member = std::move(*value);
      return true;
    };
    const auto fields = serde_record(quorix_core::serde::tag<R>{}).fields;
    const bool decoded = std::apply([&](const auto&... field) { return (take(field) && ...); }, fields);
    if (!decoded) return std::unexpected(std::move(error));
    return out;
  }

  std::string_view command() const { return command_; }

 private:
  // The member for `key`: nullptr when absent and not required.
  std::expected<const nlohmann::json*, std::string> find(std::string_view key, bool required) const;
  std::string failure(std::string_view key, std::string_view cause) const;

  template <typename T>
  std::expected<T, std::string> decode(std::string_view key, const nlohmann::json& member) const {
    auto value = quorix_core::serde::from_json_value<T>(member);
    if (!value) return std::unexpected(failure(key, value.error().message()));
    return std::move(*value);
  }

  std::string_view command_;
  const Payload& payload_;
};

// The arguments of a command that takes none.
struct NoArgs {};
constexpr auto serde_record(quorix_core::serde::tag<NoArgs>) {
  return quorix_core::serde::record<NoArgs>("NoArgs");
}

}  // namespace quorix_app::commands

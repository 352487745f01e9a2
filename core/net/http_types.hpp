#pragma once
// Plain HTTP records shared by the client and the loopback server: header lists with
// case-insensitive names, the standard reason phrases, and cancellation tokens.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix_core::net {

// True when the two header names are equal ignoring ASCII case.
bool header_name_equal(std::string_view a, std::string_view b);

// An ordered list of header fields; a name may repeat and keeps its values in order.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of the name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The standard reason phrase of a status code ("Not Found" for 404), empty when the code has
// none.
std::string_view reason_phrase(int status);

// The status as people read it: "404 Not Found"; a code without a standard phrase reads
// "599 <unknown status code>".
std::string status_text(int status);

// A cancellation flag shared by its copies. Cancelling wakes whatever registered with it.
class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool cancelled() const;

  // Runs `fn` once when the token is cancelled (at once if it already is). The returned id
  // removes the registration with `forget`.
  std::uint64_t on_cancel(std::function<void()> fn) const;
  void forget(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorix_core::net

#pragma once
// Archives that tests build in memory: a libarchive writer whose output goes into a string.
#include <archive.h>

#include <cstddef>
#include <string>

namespace quorix_test {

// Opens `a` (format and filters already set) so that everything it writes lands in `out`.
inline void open_archive_into(struct archive* a, std::string& out) {
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
}

}  // namespace quorix_test

#include "tests/support/loopback_sockets.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace quorix_test {
namespace {

namespace fs = std::filesystem;

// The inodes of the sockets with `port` at `end`, from the IPv4 and IPv6 tables.
std::set<std::string> socket_inodes(unsigned port, SocketEnd end) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::string& address = end == SocketEnd::local ? local : remote;
      const auto colon = address.rfind(':');
      if (colon != std::string::npos && std::stoul(address.substr(colon + 1), nullptr, 16) == port)
        inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

// Each descriptor in `fd_dir` with what it points at.
std::vector<std::pair<int, std::string>> fd_targets(const fs::path& fd_dir) {
  std::vector<std::pair<int, std::string>> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) targets.emplace_back(std::stoi(entry.path().filename().string()), target.string());
  }
  return targets;
}

}  // namespace

std::vector<std::string> fd_links_of(pid_t pid) {
  std::vector<std::string> links;
  for (auto& [fd, target] : fd_targets("/proc/" + std::to_string(pid) + "/fd"))
    links.push_back(std::move(target));
  return links;
}

std::vector<std::string> sockets_with_port(const std::vector<std::string>& fd_links, unsigned port,
                                           SocketEnd end) {
  const auto inodes = socket_inodes(port, end);
  std::vector<std::string> found;
  for (const auto& link : fd_links)
    if (inodes.contains(link)) found.push_back(link);
  return found;
}

std::vector<int> own_sockets_with_port(unsigned port, SocketEnd end) {
  const auto inodes = socket_inodes(port, end);
  std::vector<int> found;
  for (const auto& [fd, target] : fd_targets("/proc/self/fd"))
    if (inodes.contains(target)) found.push_back(fd);
  return found;
}

}  // namespace quorix_test

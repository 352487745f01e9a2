// An agent that follows a script given as arguments, for the fault paths of the protocol
// client: what a real agent does only when something goes wrong (garbage, a dying process, a
// closed stream, replies out of order) is written here step by step.
//
//   quorix_test_scripted_agent STEP...
//
//   out:TEXT        TEXT and a line feed on standard output
//   raw:HEX         the bytes given in hex on standard output
//   err:TEXT        TEXT and a line feed on standard error
//   errraw:HEX      the bytes given in hex on standard error
//   errn:N          N lines "line 1" … "line N" on standard error
//   read:N          reads N lines from standard input; each is echoed to standard error as
//                   "got: <line>" and its "id" (when it has one) is remembered
//   wait            reads one line and forgets it (lets a test subscribe before anything happens)
//   reply           answers every remembered id, newest first, with {"n": id}
//   chunks:N:BYTES  N agent message chunks of session "s" with BYTES letters of text each
//   big:BYTES       one agent message chunk whose text has BYTES letters
//   batches:N       reads N lines, answers them newest first, again until standard input ends
//   serve           answers every request it reads with {"n": id} until standard input ends
//   sleep:MS        sleeps
//   close_stdout    closes standard output
//   exit:N          exits with code N
//   signal:N        raises signal N (its default action)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(70);
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> id_of(const std::string& line) {
  const auto at = line.find("\"id\":");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + 5;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  if (end == at + 5) return std::nullopt;
  return line.substr(at + 5, end - at - 5);
}

std::string chunk_line(std::size_t bytes) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
         std::string(bytes, 'x') + "\"}}}}\n";
}

std::string answer(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"n":)" + id + "}}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ids;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      write_all(1, arg + "\n");
    } else if (verb == "raw" || verb == "errraw") {
      std::string bytes;
      for (std::size_t k = 0; k + 1 < arg.size(); k += 2)
        bytes += static_cast<char>(std::stoi(arg.substr(k, 2), nullptr, 16));
      write_all(verb == "raw" ? 1 : 2, bytes);
    } else if (verb == "err") {
      write_all(2, arg + "\n");
    } else if (verb == "errn") {
      for (int k = 1; k <= std::stoi(arg); ++k) write_all(2, "line " + std::to_string(k) + "\n");
    } else if (verb == "read") {
      for (int k = 0; k < std::stoi(arg); ++k) {
        std::string line;
        if (!std::getline(std::cin, line)) return 71;
        write_all(2, "got: " + line + "\n");
        if (auto id = id_of(line)) ids.push_back(*id);
      }
    } else if (verb == "wait") {
      std::string line;
      if (!std::getline(std::cin, line)) return 71;
    } else if (verb == "reply") {
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) write_all(1, answer(*it));
      ids.clear();
    } else if (verb == "chunks") {
      const auto sep = arg.find(':');
      const int count = std::stoi(arg.substr(0, sep));
      const std::string line = chunk_line(std::stoul(arg.substr(sep + 1)));
      std::string batch;
      for (int k = 0; k < count; ++k) {
        batch += line;
        if (batch.size() > 64 * 1024) {
          write_all(1, batch);
          batch.clear();
        }
      }
      write_all(1, batch);
    } else if (verb == "big") {
      write_all(1, chunk_line(std::stoul(arg)));
    } else if (verb == "batches") {
      const int n = std::stoi(arg);
      for (bool open = true; open;) {
        std::vector<std::string> batch;
        std::string line;
        while (static_cast<int>(batch.size()) < n && (open = static_cast<bool>(std::getline(std::cin, line))))
          if (auto id = id_of(line)) batch.push_back(*id);
        std::string out;
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) out += answer(*it);
        write_all(1, out);
      }
    } else if (verb == "serve") {
      std::string line;
      while (std::getline(std::cin, line))
        if (auto id = id_of(line)) write_all(1, answer(*id));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "close_stdout") {
      ::close(1);
    } else if (verb == "exit") {
      return std::stoi(arg);
    } else if (verb == "signal") {
      const int sig = std::stoi(arg);
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 64;
    }
  }
  return 0;
}

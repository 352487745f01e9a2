// Installing runtime releases from a loopback release host: the event sequences, resumption,
// digest repair, refusals, and archives that try to write outside the version folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "app/plugins/pelion/installer.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/app/pelion/release_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/planted_file.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using quorix_test::read_text_file;

namespace fs = std::filesystem;
namespace inst = quorix_app::plugins::pelion::installer;
using pelion_test::TarEntry;

const std::string kVersion(inst::EXPECTED_VERSION);

// Polls (bounded) until `done` holds: for states only visible on disk.
template <class F>
bool eventually(F done) {
  return quorix_test::poll_until(std::move(done), quorix_test::kWaitLimit, std::chrono::milliseconds(5));
}

class PelionInstall : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    url_env_.emplace("QUORIX_PELION_RELEASE_URL", server_.url("/pelion"));
    app_.emit = [this](std::string_view event, const nlohmann::json& payload) {
      events_.record(event, payload);
    };
  }

  fs::path root() const { return home() / ".quorix" / "pelion"; }
  fs::path stage() const { return root() / (kVersion + ".download"); }
  std::string shard_path(const pelion_test::Release& r, std::size_t i) const {
    return pelion_test::release_path(r.version, inst::arch_key()) + "/" + r.shards[i].name;
  }

  std::expected<fs::path, std::string> install(bool background, bool activate) {
    return quorix_test::block_on_within(runtime_, inst::install_to(app_, kVersion, background, activate));
  }

  // The phases of the progress events, repeated download events folded into one.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& e : events_.got) {
      std::string name =
          e.first == std::string(inst::kProgressEvent) ? e.second["phase"].get<std::string>() : e.first;
      if (!out.empty() && out.back() == name && name == "download") continue;
      out.push_back(name);
    }
    return out;
  }

  quorix_test::FakeHttpServer server_;
  std::optional<quorix_test::ScopedEnv> url_env_;
  quorix_core::runtime::Runtime runtime_{"install-test", 2};
  quorix_test::RecordedEvents events_;
  quorix_app::AppHandle app_;
};

const std::vector<std::string> kForeground = {"manifest", "download", "verify",  "download", "verify",
                                              "download", "verify",   "extract", "done"};

TEST_F(PelionInstall, ForegroundInstallActivatesWithoutReadyEvent) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
  pelion_test::serve(server_, release, inst::arch_key());
  auto result = install(false, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, root() / kVersion / "run.sh");
  EXPECT_EQ(phases(), kForeground);
  for (auto& e : events_.named(std::string(inst::kProgressEvent))) {
    EXPECT_EQ(e["background"], false);
    EXPECT_EQ(e["version"], kVersion);
  }
  const auto done = events_.named(std::string(inst::kProgressEvent)).back();
  EXPECT_EQ(done["message"], "pelion 0.15.2-build1 安装完成");
  EXPECT_EQ(read_text_file(root() / ".active"), kVersion);
  EXPECT_EQ(fs::status(*result).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(read_text_file(root() / kVersion / "lib" / "agent.py"), std::string(3000, 'a'));
  EXPECT_FALSE(fs::exists(stage()));
  // The manifest and the shards went out with the installer's user agent.
  for (auto& r : server_.requests()) {
    bool found = false;
    for (auto& [k, v] : r.headers)
      if (k == "User-Agent" || k == "user-agent")
        found = found || v == "quorix-pelion-installer/0.15.2-build1";
    EXPECT_TRUE(found) << r.path;
  }
}

// A release on this machine's disk, named by a file:// address: read directly, with the same
// events as a download, and refused the same way when a piece is missing or altered.
TEST_F(PelionInstall, InstallsFromAFileAddress) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
  const fs::path folder =
      home() / "release dir" / "pelion" / kVersion / fmt::format("linux-{}", inst::arch_key());
  fs::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  };
  write("manifest.json", release.manifest(kVersion).dump());
  for (const auto& shard : release.shards) write(shard.name, shard.bytes);
  url_env_.emplace("QUORIX_PELION_RELEASE_URL", "file://" + (home() / "release%20dir" / "pelion").string());

  auto result = install(false, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(phases(), kForeground);
  EXPECT_EQ(read_text_file(root() / kVersion / "lib" / "agent.py"), std::string(3000, 'a'));
  EXPECT_EQ(server_.request_count(), 0u);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_start;
    std::string error_end = {};
  };
  const std::vector<Case> cases = {
      {"a missing shard", [&] { fs::remove(folder / release.shards[1].name); },
       fmt::format("GET file://{}/", (home() / "release%20dir").string())},
      {"an altered shard",
       [&] { write(release.shards[1].name, std::string(release.shards[1].bytes.size(), 'x')); },
       "sha256 mismatch for "},
      {"no manifest", [&] { fs::remove(folder / "manifest.json"); }, "fetch manifest: open "},
      // What a hostile folder may hold instead of a release: nothing waits, nothing balloons.
      {"a manifest far too large", [&] { write("manifest.json", std::string(2 << 20, ' ')); },
       fmt::format("fetch manifest: open {}: larger than 1048576 bytes",
                   (folder / "manifest.json").string())},
      {"a pipe as the manifest",
       [&] {
         fs::remove(folder / "manifest.json");
         ASSERT_EQ(::mkfifo((folder / "manifest.json").c_str(), 0600), 0);
       },
       fmt::format("fetch manifest: open {}: not a regular file", (folder / "manifest.json").string())},
      {"a shard linked to a device",
       [&] {
         fs::remove(folder / "manifest.json");
         write("manifest.json", release.manifest(kVersion).dump());
         fs::remove(folder / release.shards[1].name);
         fs::create_symlink("/dev/zero", folder / release.shards[1].name);
       },
       fmt::format("GET file://{}/", (home() / "release%20dir").string()), ": not a regular file"},
      {"a shard longer than its manifest says",
       [&] {
         fs::remove(folder / release.shards[1].name);
         write(release.shards[1].name, release.shards[1].bytes + std::string(1 << 20, 'x'));
       },
       fmt::format("read stream: more than the {} bytes of the shard", release.shards[1].bytes.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / kVersion);
    c.arrange();
    auto failed = install(false, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
    EXPECT_TRUE(failed.error().ends_with(c.error_end)) << failed.error();
    EXPECT_FALSE(fs::exists(root() / kVersion / "run.sh"));
  }
}

// Without a release host configured, the install takes the runtime release this build made.
TEST_F(PelionInstall, DefaultAddressInstallsTheRuntimeTheBuildMade) {
  url_env_.reset();
  quorix_test::ScopedEnv unset("QUORIX_PELION_RELEASE_URL", "");
  EXPECT_TRUE(inst::release_base_url().starts_with("file:///")) << inst::release_base_url();
  auto result = install(false, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, root() / kVersion / "run.sh");
  EXPECT_EQ(read_text_file(root() / kVersion / "VERSION"), kVersion + "\n");
  EXPECT_TRUE(fs::exists(root() / kVersion / "runabout" / "__main__.py"));
  EXPECT_EQ(fs::status(*result).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// The release on this machine's disk is compared with the installed copy of its version by what
// it holds: a copy of other content (an earlier build of the same version, or one from before
// copies recorded their content) is replaced in one step, an identical one is left as it is,
// and the runtime's own folders beside it keep the user's files.
TEST_F(PelionInstall, ACopyOfTheSameVersionIsReplacedWhenItsContentDiffers) {
  const fs::path folder = home() / "shipped" / kVersion / fmt::format("linux-{}", inst::arch_key());
  auto ship = [&](char fill) {
    auto files = pelion_test::runtime_files(true);
    files.back().content = std::string(3000, fill);  // lib/agent.py
    const auto release = pelion_test::make_release(kVersion, files);
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json", std::ios::binary) << release.manifest(kVersion).dump();
    for (const auto& shard : release.shards)
      std::ofstream(folder / shard.name, std::ios::binary) << shard.bytes;
    return release;
  };
  url_env_.emplace("QUORIX_PELION_RELEASE_URL", "file://" + (home() / "shipped").string());
  const fs::path copy = root() / kVersion;
  auto installed = [&] { return inst::to_json(inst::current_status())["installed"].get<bool>(); };

  ship('a');
  ASSERT_TRUE(install(false, true).has_value());
  EXPECT_TRUE(installed());
  const std::vector<fs::path> users_files = {root() / "workspace" / "notes.md",
                                             root() / "home" / "skills" / "mine.md"};
  for (const auto& f : users_files) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "the user's";
  }
  // Identical: left alone, no event, not even a look at the shards.
  std::ofstream(copy / "left-alone") << "x";
  events_.got.clear();
  for (bool background : {false, true}) ASSERT_TRUE(install(background, !background).has_value());
  EXPECT_TRUE(events_.got.empty());
  EXPECT_TRUE(fs::exists(copy / "left-alone"));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool background;
  };
  const Case cases[] = {
      {"another build of the version ships", [&] { ship('b'); }, false},
      {"the copy predates content records", [&] { fs::remove(copy / inst::kReleaseRecordName); }, true},
      {"the record names other content",
       [&] { std::ofstream(copy / inst::kReleaseRecordName) << std::string(64, '0'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(copy / "left-alone") << "x";
    c.arrange();
    EXPECT_FALSE(installed());
    events_.got.clear();
    auto result = install(c.background, !c.background);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(phases().back(), "done");
    EXPECT_FALSE(fs::exists(copy / "left-alone"));
    EXPECT_EQ(read_text_file(copy / "lib" / "agent.py"), std::string(3000, 'b'));
    EXPECT_TRUE(installed());
    EXPECT_EQ(inst::active_version(), kVersion);
    for (const auto& f : users_files) EXPECT_EQ(read_text_file(f), "the user's") << f;
    EXPECT_FALSE(fs::exists(stage()));
  }
}

// A replace that stops before the new copy is complete (cancelled, a broken archive, a release
// without its entry script) leaves the former copy whole and startable.
TEST_F(PelionInstall, AReplaceThatStopsLeavesTheFormerCopyWorking) {
  const fs::path folder = home() / "shipped" / kVersion / fmt::format("linux-{}", inst::arch_key());
  auto ship = [&](const std::vector<pelion_test::Shard>& shards) {
    pelion_test::Release release{kVersion, shards};
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json", std::ios::binary) << release.manifest(kVersion).dump();
    for (const auto& shard : shards) std::ofstream(folder / shard.name, std::ios::binary) << shard.bytes;
  };
  auto release_of = [](char fill, bool with_run_sh) {
    auto files = pelion_test::runtime_files(true);
    files.back().content = std::string(3000, fill);
    if (!with_run_sh) files.erase(files.begin() + 1);
    return pelion_test::make_release(kVersion, files).shards;
  };
  url_env_.emplace("QUORIX_PELION_RELEASE_URL", "file://" + (home() / "shipped").string());
  const fs::path copy = root() / kVersion;
  ship(release_of('a', true));
  ASSERT_TRUE(install(false, true).has_value());

  struct Case {
    const char* name;
    std::vector<pelion_test::Shard> shards;
    bool cancel_at_download;
    std::string error_start;
  };
  const Case cases[] = {
      {"cancelled while the shards are copied", release_of('b', true), true, "已取消安装"},
      {"shards that match the manifest but are no archive",
       {{"pelion.tar.gz.00", std::string(5000, 'z')}},
       false,
       "tar unpack: "},
      {"a release without run.sh", release_of('b', false), false, "post-install bin missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ship(c.shards);
    app_.emit = [&](std::string_view event, const nlohmann::json& payload) {
      if (c.cancel_at_download && payload.value("phase", "") == "download") inst::cancel_install();
      events_.record(event, payload);
    };
    auto result = install(false, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_EQ(read_text_file(copy / "lib" / "agent.py"), std::string(3000, 'a'));
    EXPECT_EQ(read_text_file(copy / "run.sh"), "#!/bin/sh\nexec true\n");
    EXPECT_EQ(inst::resolve_installed(), copy / "run.sh");
  }
}

TEST_F(PelionInstall, BackgroundInstallAnnouncesReadyAndDoesNotActivate) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(false));
  pelion_test::serve(server_, release, inst::arch_key());
  ASSERT_TRUE(install(true, false).has_value());
  auto expected = kForeground;
  expected.insert(expected.end() - 1, std::string(inst::kReadyEvent));
  EXPECT_EQ(phases(), expected);
  EXPECT_EQ(events_.named(std::string(inst::kReadyEvent)).front(), (nlohmann::json{{"version", kVersion}}));
  for (auto& e : events_.named(std::string(inst::kProgressEvent))) EXPECT_EQ(e["background"], true);
  const auto status = inst::to_json(inst::current_status());
  EXPECT_EQ(
      status.dump(),
      R"({"installed":false,"active_version":null,"latest_version":"0.15.2-build1","installed_versions":["0.15.2-build1"]})");

  // Installed already: answered at once, nothing fetched, no event.
  const auto before = server_.request_count();
  events_.got.clear();
  ASSERT_TRUE(install(true, false).has_value());
  EXPECT_TRUE(events_.got.empty());
  EXPECT_EQ(server_.request_count(), before);

  // Ensuring after a background install downloads again, then activates.
  ASSERT_TRUE(install(false, true).has_value());
  EXPECT_EQ(phases(), kForeground);
  EXPECT_EQ(inst::to_json(inst::current_status())["installed"], true);
}

TEST_F(PelionInstall, InstalledAndActiveRewritesActiveWithoutEvents) {
  fs::create_directories(root() / kVersion);
  std::ofstream(root() / kVersion / "run.sh") << "#!/bin/sh\n";
  std::ofstream(root() / ".active") << kVersion << "\n";
  auto result = install(false, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(events_.got.empty());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(read_text_file(root() / ".active"), kVersion);
}

TEST_F(PelionInstall, AFailedActivationEndsTheInstallWithFailed) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
  pelion_test::serve(server_, release, inst::arch_key());
  // Nothing can be written where the active-version file belongs.
  fs::create_directories(root() / ".active");
  auto result = install(false, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("write .active: ")) << result.error();
  auto expected = kForeground;
  expected.back() = "failed";
  EXPECT_EQ(phases(), expected);
  const auto last = events_.named(std::string(inst::kProgressEvent)).back();
  EXPECT_EQ(last["message"], result.error());
  EXPECT_EQ(last["version"], kVersion);
  // The release itself is in place; only the switch to it failed.
  EXPECT_TRUE(fs::exists(root() / kVersion / "run.sh"));
}

TEST_F(PelionInstall, BothArchiveLayoutsPutRunShAtTheTop) {
  for (bool top : {true, false}) {
    fs::remove_all(root());
    const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(top));
    pelion_test::serve(server_, release, inst::arch_key());
    auto result = install(false, true);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(fs::exists(root() / kVersion / "run.sh")) << top;
    EXPECT_TRUE(fs::exists(root() / kVersion / "lib" / "agent.py")) << top;
    EXPECT_FALSE(fs::exists(root() / kVersion / "pelion")) << top;
  }
}

TEST_F(PelionInstall, CancelMidShardThenResumeWithRange) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
  pelion_test::serve(server_, release, inst::arch_key());
  quorix_test::FakeRoute stalled;
  stalled.body = release.shards[1].bytes;
  stalled.fault = quorix_test::Fault::stall_mid_body;
  server_.on("GET", shard_path(release, 1), stalled);

  auto running = boost::asio::co_spawn(runtime_.executor(), inst::install_to(app_, kVersion, false, true),
                                       boost::asio::use_future);
  const fs::path partial = stage() / release.shards[1].name;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(partial, ec) > 0 && !ec;
  }));
  EXPECT_TRUE(inst::cancel_install());
  auto result = quorix_test::get_within(running);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "已取消安装");
  const auto last = events_.named(std::string(inst::kProgressEvent)).back();
  EXPECT_EQ(last["phase"], "cancelled");
  EXPECT_EQ(last["message"], "已取消安装");
  EXPECT_FALSE(inst::cancel_install());  // nothing runs any more

  const auto kept = fs::file_size(partial);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, release.shards[1].bytes.size());
  pelion_test::serve(server_, release, inst::arch_key());
  const auto before = server_.request_count();
  auto resumed = install(false, true);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  auto requests = server_.requests();
  bool ranged = false;
  for (std::size_t i = before; i < requests.size(); ++i) {
    for (auto& [k, v] : requests[i].headers) {
      if ((k == "Range" || k == "range") && requests[i].path == shard_path(release, 1)) {
        EXPECT_EQ(v, fmt::format("bytes={}-", kept));
        ranged = true;
      }
    }
  }
  EXPECT_TRUE(ranged);
  // The first shard was complete and is fetched again whole (a full leftover is not trusted).
  EXPECT_TRUE(fs::exists(root() / kVersion / "run.sh"));
}

struct LeftoverCase {
  const char* name;
  bool server_ranges;  // false: the peer answers a Range request with the whole shard (200)
  int status;          // when not 0, the status the shard answers with
  bool full_size;      // the leftover already has the shard's full size
  std::optional<std::string> error;
};

// What another program may leave under a shard's name in the download folder: neither waited on
// nor written through; the install stops with the reason.
TEST_F(PelionInstall, APlantedShardFileIsNeitherWaitedOnNorWrittenThrough) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
  pelion_test::serve(server_, release, inst::arch_key());
  const fs::path target = home() / "dotfile";
  std::ofstream(target) << "mine";
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "a pipe nobody reads" : "a link to the user's file");
    fs::remove_all(root());
    fs::create_directories(stage());
    const fs::path planted = stage() / release.shards[0].name;
    if (pipe)
      ASSERT_TRUE(quorix_test::plant(planted, quorix_test::Planted::Fifo));
    else
      fs::create_symlink(target, planted);
    auto result = quorix_test::answered_within(planted, [&] { return install(false, true); });
    ASSERT_TRUE(result) << "the install waited on the file";
    ASSERT_FALSE(result->has_value());
    // "create <file>: ..." or, for a link whose target looked like a partial shard, "open <file>: ...".
    EXPECT_NE(result->error().find(planted.string() + ": "), std::string::npos) << result->error();
    EXPECT_EQ(read_text_file(target), "mine");
  }
}

TEST_F(PelionInstall, LeftoverShardFiles) {
  const LeftoverCase cases[] = {
      {"partial, peer honours Range", true, 0, false, std::nullopt},
      {"partial, peer ignores Range", false, 0, false, std::nullopt},
      {"full size leftover is fetched again", true, 0, true, std::nullopt},
      {"peer answers 416", false, 416, false, "status: 416 Range Not Satisfiable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    events_.got.clear();
    const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
    pelion_test::serve(server_, release, inst::arch_key());
    quorix_test::FakeRoute route;
    route.body = release.shards[0].bytes;
    route.ranges = c.server_ranges;
    if (c.status) route.status = c.status;
    server_.on("GET", shard_path(release, 0), route);
    fs::create_directories(stage());
    // A leftover whose bytes are wrong: only a fresh download makes the digest match.
    const std::size_t n = c.full_size ? release.shards[0].bytes.size() : release.shards[0].bytes.size() / 2;
    std::string leftover = release.shards[0].bytes.substr(0, n);
    if (c.full_size) leftover[0] ^= 0x55;
    std::ofstream(stage() / release.shards[0].name, std::ios::binary) << leftover;
    const auto before = server_.request_count();

    auto result = install(false, true);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with("GET http://127.0.0.1:")) << result.error();
      EXPECT_TRUE(result.error().ends_with(*c.error)) << result.error();
      EXPECT_EQ(events_.named(std::string(inst::kProgressEvent)).back()["phase"], "failed");
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    auto requests = server_.requests();
    std::size_t shard_gets = 0;
    for (std::size_t i = before; i < requests.size(); ++i)
      shard_gets += requests[i].path == shard_path(release, 0);
    EXPECT_EQ(shard_gets, 1u) << "no digest repair was needed";
  }
}

TEST_F(PelionInstall, OneBadShardIsRepairedTwoFail) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
  std::string bad = release.shards[2].bytes;
  bad[bad.size() / 2] ^= 0x01;
  quorix_test::FakeRoute bad_route, good_route;
  bad_route.body = bad;
  good_route.body = release.shards[2].bytes;
  quorix_test::LogCapture logs;

  pelion_test::serve(server_, release, inst::arch_key());
  server_.on_sequence("GET", shard_path(release, 2), {bad_route, good_route});
  auto repaired = install(false, true);
  ASSERT_TRUE(repaired.has_value()) << repaired.error();
  EXPECT_EQ(
      logs.matching("[pelion/installer] sha mismatch for pelion.tar.gz.02, retrying: sha256 mismatch").size(),
      1u);
  EXPECT_EQ(phases(), kForeground);  // the repair adds no events

  fs::remove_all(root());
  events_.got.clear();
  server_.on("GET", shard_path(release, 2), bad_route);
  auto failed = install(false, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("sha256 mismatch for ")) << failed.error();
  EXPECT_NE(failed.error().find("expected " + pelion_test::sha256_hex(release.shards[2].bytes)),
            std::string::npos);
  EXPECT_EQ(events_.named(std::string(inst::kProgressEvent)).back()["phase"], "failed");
  EXPECT_FALSE(fs::exists(root() / kVersion));
  EXPECT_EQ(inst::active_version(), std::nullopt);
}

TEST_F(PelionInstall, RefusedBeforeAnyShardIsFetched) {
  const auto release = pelion_test::make_release(kVersion, pelion_test::runtime_files(true));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"another version", [&] { pelion_test::serve(server_, release, inst::arch_key(), "0.15.1"); },
       "manifest version mismatch: expected 0.15.2-build1, got 0.15.1"},
      {"shard name with a path",
       [&] {
         auto hostile = release;
         hostile.shards[1].name = "../x";
         pelion_test::serve(server_, hostile, inst::arch_key());
       },
       "manifest shard name is not a plain file name: ../x"},
      {"no shards",
       [&] {
         pelion_test::Release empty{kVersion, {}};
         pelion_test::serve(server_, empty, inst::arch_key());
       },
       "manifest shards empty"},
      {"a manifest without end",
       [&] {
         quorix_test::FakeRoute endless;
         endless.body = std::string(64 * 1024, ' ');
         endless.fault = quorix_test::Fault::endless_body;
         server_.on("GET", pelion_test::release_path(kVersion, inst::arch_key()) + "/manifest.json", endless);
       },
       "fetch manifest: larger than 1048576 bytes"},
      {"plain http to another host",
       [&] { url_env_.emplace("QUORIX_PELION_RELEASE_URL", "http://releases.example.invalid/pelion"); },
       fmt::format("insecure release url (https required): "
                   "http://releases.example.invalid/pelion/0.15.2-build1/linux-{}/manifest.json",
                   inst::arch_key())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.got.clear();
    c.arrange();
    const auto before = server_.request_count();
    auto result = install(false, true);
    ASSERT_FALSE(result.has_value());
    if (inst::arch_key() == "x86_64" || !std::string(c.name).starts_with("plain"))
      EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(fs::exists(stage()));
    for (auto& r : server_.requests()) EXPECT_TRUE(r.path.ends_with("manifest.json")) << r.path;
    EXPECT_LE(server_.request_count(), before + 1);
    EXPECT_EQ(phases(), (std::vector<std::string>{"manifest", "failed"}));
  }
}

TEST_F(PelionInstall, HostileArchiveWritesNothingOutside) {
  const fs::path outside = home() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target") << "mine";
  std::vector<TarEntry> entries = pelion_test::runtime_files(false);
  entries.push_back({"../escaped-dotdot", "x"});
  entries.push_back({"/tmp/quorix-pelion-absolute-" + std::to_string(::getpid()), "x"});
  entries.push_back({"lib/../../escaped-inner", "x"});
  // A link out of the folder, then a file written through it.
  entries.push_back({"out", "", TarEntry::Kind::Symlink, outside.string()});
  entries.push_back({"up", "", TarEntry::Kind::Symlink, "../../../../outside"});
  entries.push_back({"up/through-link", "x"});
  entries.push_back({"hard", "", TarEntry::Kind::Hardlink, "../../outside/target"});
  entries.push_back({"abs-hard", "", TarEntry::Kind::Hardlink, (outside / "target").string()});
  entries.push_back({"fifo", "", TarEntry::Kind::Fifo});
  entries.push_back({"suid", "#!/bin/sh\n", TarEntry::Kind::File, "", 04755});
  // What stays inside is kept.
  entries.push_back({"inner-link", "", TarEntry::Kind::Symlink, "lib/agent.py"});
  entries.push_back({"inner-hard", "", TarEntry::Kind::Hardlink, "lib/agent.py"});
  const auto release = pelion_test::make_release(kVersion, entries);
  pelion_test::serve(server_, release, inst::arch_key());
  quorix_test::LogCapture logs;

  auto result = install(false, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  const fs::path dir = root() / kVersion;
  for (const std::string name :
       {"../escaped-dotdot", "lib/../../escaped-inner", "out", "up", "hard", "abs-hard", "fifo"})
    EXPECT_EQ(logs.matching("[pelion/installer] skipped archive entry " + name + ":").size(), 1u) << name;
  EXPECT_EQ(read_text_file(outside / "target"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists("/tmp/quorix-pelion-absolute-" + std::to_string(::getpid())));
  EXPECT_FALSE(fs::exists(root() / "escaped-dotdot"));
  EXPECT_FALSE(fs::exists(stage() / "escaped-dotdot"));
  EXPECT_FALSE(fs::exists(root() / "escaped-inner"));
  for (const char* gone : {"out", "hard", "abs-hard", "fifo"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
  // The file meant to go through the refused link landed in a plain folder of the same name.
  EXPECT_FALSE(fs::is_symlink(dir / "up"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_text_file(dir / "inner-link"), std::string(3000, 'a'));
  EXPECT_EQ(read_text_file(dir / "inner-hard"), std::string(3000, 'a'));
}

TEST(PelionVerify, DigestComparisonIgnoresCaseAndReportsBoth) {
  quorix_test::TempDir dir;
  const fs::path file = dir.path() / "shard";
  std::ofstream(file, std::ios::binary) << "abc";
  const std::string sha = pelion_test::sha256_hex("abc");
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(inst::verify_sha256(file, sha).has_value());
  EXPECT_TRUE(inst::verify_sha256(file, upper).has_value());
  auto wrong = inst::verify_sha256(file, sha.substr(1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            fmt::format("sha256 mismatch for {}: expected {}, got {}", file.string(), sha.substr(1), sha));
  auto missing = inst::verify_sha256(dir.path() / "none", sha);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("open ")) << missing.error();
  EXPECT_EQ(inst::extract_concat_tar_gz({}, dir.path()).error(), "no shards");
}

}  // namespace

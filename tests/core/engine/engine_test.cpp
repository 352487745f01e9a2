// The core engine over a real data folder: start-up and its fallbacks, the legacy model
// rename, configuration reload and update, the backend configuration copy and the dictionary
// kept beside the history database.
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/llm/llama_backend.hpp"
#include "core/llm/model_manager.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/engine/engine_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/tiny_gguf.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = quorix_core::config;
using quorix_core::QuorixEngine;
using quorix_core::QuorixError;
using quorix_test::EngineTest;

// A database statement run behind the engine's back, to shape what the store will answer.
void exec(QuorixEngine& engine, const std::string& sql) {
  auto r = engine.history_db().connection().exec(sql);
  ASSERT_TRUE(r.has_value()) << sql;
}

std::vector<std::string> stored_terms(QuorixEngine& engine) {
  auto terms = engine.history_db().get_dictionary_entries();
  EXPECT_TRUE(terms.has_value());
  return terms ? *terms : std::vector<std::string>{};
}

// ---- start-up and configuration ------------------------------------------------------

TEST_F(EngineTest, DamagedConfigStartsWithDefaultsWhileReloadReportsIt) {
  write_config("primary_language: [unclosed\n");
  QuorixEngine engine = make_engine();
  EXPECT_EQ(engine.config(), config::Config{});
  auto warnings =
      lines_with("WARN [quorix_core] failed to load config, using defaults: config error: parse ");
  EXPECT_EQ(warnings.size(), 1u);

  // A good file is picked up by a reload; a damaged one then fails the reload and the last good
  // configuration stays.
  write_config("primary_language: English\n");
  ASSERT_TRUE(engine.reload_config().has_value());
  EXPECT_EQ(engine.config().primary_language, "English");

  write_config("primary_language: [unclosed\n");
  auto reloaded = engine.reload_config();
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_EQ(reloaded.error().kind(), QuorixError::Kind::Config);
  EXPECT_TRUE(reloaded.error().message().starts_with("config error: parse " + config_file().string()))
      << reloaded.error().message();
  EXPECT_EQ(engine.config().primary_language, "English");
}

TEST_F(EngineTest, StartUpCreatesTheDataFolderAndCopiesTrimmedPrompts) {
  QuorixEngine engine = make_engine();
  EXPECT_TRUE(fs::is_directory(data_dir() / "recordings"));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "history.db"));
  EXPECT_FALSE(engine.remote_config().has_value());
  for (const std::string* prompt :
       {&engine.system_prompt(), &engine.user_prompt(), &engine.translation_prompt()}) {
    ASSERT_FALSE(prompt->empty());
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(prompt->front())));
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(prompt->back())));
  }
  EXPECT_NE(engine.http_client(), nullptr);
  ASSERT_NE(engine.model_manager(), nullptr);
  EXPECT_FALSE(engine.model_manager()->is_ready());
}

// The model named by the setting is read once the engine is told to keep it, and the setting
// naming another file swaps it; a file that is not there leaves no model. Real llama.cpp and
// tiny models that answer "hello" and "world".
TEST_F(EngineTest, ConfiguredOnDeviceModelIsLoadedAndFollowsTheSetting) {
  namespace llm = quorix_core::llm;
  if (!llm::llama_support_built() || !fs::exists(llm::llama_library_dir() / "libllama.so"))
    GTEST_SKIP() << "no llama.cpp in the dependency folder";
  const fs::path models = data_dir() / "models";
  fs::create_directories(models);
  for (const char* word : {"hello", "world"}) {
    quorix_test::TinyGgufOptions options;
    options.favourite_token = "\xe2\x96\x81" + std::string(word);
    quorix_test::write_tiny_gguf(models / (std::string(word) + ".gguf"), options);
  }
  write_config("llm:\n  local_model: hello.gguf\n");
  QuorixEngine engine = make_engine();
  auto manager = engine.model_manager();
  auto answer = [&]() -> std::string {
    auto provider = manager->get_provider(0.0f, 1, 1);
    if (!provider) return "<no model>";
    llm::CorrectionRequest request{"x", {}, "s", "x"};
    auto text = quorix_test::block_on_within(quorix_core::runtime::app_runtime(), provider->correct(request));
    return text ? *text : text.error().message();
  };
  EXPECT_EQ(manager->status().kind, llm::LocalLlmStatus::Kind::NotLoaded);

  engine.start_local_model();
  ASSERT_TRUE(quorix_test::poll_until([&] { return manager->is_ready(); }))
      << ::testing::PrintToString(lines());
  EXPECT_EQ(answer(), "hello");

  // Every dictation start reloads the file; the same name reads nothing again.
  ASSERT_TRUE(engine.reload_config());
  auto cfg = engine.config();
  cfg.llm.local_model = "world.gguf";
  ASSERT_TRUE(engine.update_config(cfg));
  ASSERT_TRUE(quorix_test::poll_until([&] { return answer() == "world"; })) << answer();
  EXPECT_EQ(lines_with("loading on-device model").size(), 2u) << ::testing::PrintToString(lines());

  cfg.llm.local_model = "absent.gguf";
  ASSERT_TRUE(engine.update_config(cfg));
  ASSERT_TRUE(quorix_test::poll_until(
      [&] { return manager->status().kind == llm::LocalLlmStatus::Kind::ModelMissing; }));
  EXPECT_EQ(answer(), "<no model>");
  engine.unload_local_model_sync();
}

TEST_F(EngineTest, HistoryDatabaseThatCannotOpenFailsStartUp) {
  fs::create_directories(data_dir() / "history.db");  // a folder where the file should be
  auto engine = QuorixEngine::create({.worker = {}, .runtime_threads = 1});
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), QuorixError::Kind::Database);
  EXPECT_TRUE(engine.error().detail().starts_with("open " + (data_dir() / "history.db").string() + ": "))
      << engine.error().message();
}

TEST_F(EngineTest, LegacyLocalModelIsRenamedAndItsFileRemoved) {
  const std::string legacy(quorix_core::engine::kLegacyLocalModel);
  const std::string current(quorix_core::engine::kCurrentLocalModel);
  for (bool file_present : {true, false}) {
    SCOPED_TRACE(file_present ? "file present" : "no file");
    const fs::path models = data_dir() / "models";
    fs::create_directories(models);
    fs::remove(models / legacy);
    if (file_present) std::ofstream(models / legacy) << "weights";
    write_config("llm:\n  local_model: " + legacy + "\n  model: kept\n");

    const std::string removed_line =
        "INFO [quorix_core] migration: removed legacy local LLM file " + (models / legacy).string();
    const std::string renamed_line =
        "INFO [quorix_core] migration: local_model -> " + current + " (will redownload on next check)";
    const std::size_t removed_before = lines_with(removed_line).size();
    const std::size_t renamed_before = lines_with(renamed_line).size();

    QuorixEngine engine = make_engine();
    EXPECT_EQ(engine.config().llm.local_model, current);
    EXPECT_EQ(engine.config().llm.model, "kept");
    EXPECT_FALSE(fs::exists(models / legacy));
    EXPECT_EQ(lines_with(removed_line).size() - removed_before, file_present ? 1u : 0u);
    EXPECT_EQ(lines_with(renamed_line).size() - renamed_before, 1u);

    auto saved = config::load_config();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->llm.local_model, current);
    EXPECT_EQ(saved->llm.model, "kept");
  }
  // Three lines in all: one removal, two renames.
  EXPECT_EQ(lines_with("migration:").size(), 3u);
}

TEST_F(EngineTest, UpdateConfigWritesBeforeItReplaces) {
  QuorixEngine engine = make_engine();
  config::Config changed = engine.config();
  changed.modes.translation_target_language = "Deutsch";
  ASSERT_TRUE(engine.update_config(changed).has_value());
  EXPECT_EQ(engine.config(), changed);
  auto on_disk = config::load_config();
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->modes.translation_target_language, "Deutsch");
}

// The check runs as an ordinary user: the superuser may write any file.
TEST_F(EngineTest, UpdateConfigOnAReadOnlyFileKeepsTheConfigurationInMemory) {
  write_config("primary_language: English\n");
  fs::permissions(config_file(), static_cast<fs::perms>(0400));
  // The child starts afresh (a new process running this test up to here) instead of a fork of
  // this one, whose other threads may hold locks the child would wait on forever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0) {
          const uid_t nobody = 65534;
          for (const auto& p : {home(), data_dir(), config_file()})
            if (::chown(p.c_str(), nobody, nobody) != 0) std::_Exit(3);
          if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(3);
        }
        auto engine = QuorixEngine::create({.worker = {}, .runtime_threads = 1});
        if (!engine) std::_Exit(4);
        config::Config changed = engine->config();
        changed.primary_language = "日本語";
        auto r = engine->update_config(changed);
        const bool failed_with_write = !r.has_value() && r.error().message().starts_with(
                                                             "config error: write " + config_file().string());
        std::_Exit(failed_with_write && engine->config().primary_language == "English" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(config_file()), "primary_language: English\n");
}

// ---- backend service configuration -------------------------------------------------------

TEST_F(EngineTest, BackendConfigurationCopyAndTokenReplacement) {
  QuorixEngine engine = make_engine();
  EXPECT_EQ(engine.resolved_llm_params(), (quorix_core::engine::LlmParams{}));

  // A token before any configuration is discarded; the configuration brings its own.
  engine.set_pemu_token(config::PemuToken{"early", 1, 2});
  EXPECT_FALSE(engine.remote_config().has_value());

  config::RemoteServiceConfig remote;
  remote.asr = config::RemoteProviderConfig{"p", "wss://asr", "", "a", nullptr};
  engine.set_remote_config(remote);
  ASSERT_TRUE(engine.remote_config().has_value());
  EXPECT_FALSE(engine.remote_config()->pemu_token.has_value());
  EXPECT_EQ(engine.resolved_llm_params(), (quorix_core::engine::LlmParams{}));  // no llm section

  remote.llm = config::RemoteProviderConfig{"p", "https://llm/v1/llm", "key", "m", nullptr};
  remote.pemu_token = config::PemuToken{"t1", 1, 2};
  engine.set_remote_config(remote);
  EXPECT_EQ(engine.resolved_llm_params(), (quorix_core::engine::LlmParams{"https://llm/v1/llm", "key", "m"}));

  engine.set_pemu_token(config::PemuToken{"t2", 3, 4});
  EXPECT_EQ(engine.remote_config()->pemu_token, (config::PemuToken{"t2", 3, 4}));
  EXPECT_EQ(engine.remote_config()->llm, remote.llm);
  engine.set_pemu_token(std::nullopt);
  EXPECT_FALSE(engine.remote_config()->pemu_token.has_value());
}

// ---- dictionary ------------------------------------------------------------------------

TEST_F(EngineTest, DictionaryIsLoadedFromTheDatabaseAtStartUp) {
  {
    QuorixEngine engine = make_engine();
    ASSERT_TRUE(engine.add_dictionary_entry("Quorix").has_value());
    ASSERT_TRUE(engine.add_dictionary_entry("tamiro").has_value());
  }
  QuorixEngine engine = make_engine();
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"Quorix", "tamiro"}));
}

TEST_F(EngineTest, AddingATermAlreadyInTheListDoesNotWrite) {
  QuorixEngine engine = make_engine();
  ASSERT_TRUE(engine.add_dictionary_entry("Quorix").has_value());
  EXPECT_EQ(stored_terms(engine), (std::vector<std::string>{"Quorix"}));

  // Gone from the database behind the engine's back: adding again trusts the list.
  ASSERT_TRUE(engine.history_db().remove_dictionary_entry("Quorix").has_value());
  ASSERT_TRUE(engine.add_dictionary_entry("Quorix").has_value());
  EXPECT_TRUE(stored_terms(engine).empty());
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"Quorix"}));

  // Another case is another term.
  ASSERT_TRUE(engine.add_dictionary_entry("quorix").has_value());
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"Quorix", "quorix"}));
}

TEST_F(EngineTest, AFailedAddLeavesTheListSoARetryWrites) {
  QuorixEngine engine = make_engine();
  exec(engine, "ALTER TABLE dictionary RENAME TO dictionary_away");
  auto failed = engine.add_dictionary_entry("Quorix");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QuorixError::Kind::Database);
  EXPECT_TRUE(failed.error().detail().starts_with("add dictionary entry: ")) << failed.error().message();
  EXPECT_TRUE(engine.dictionary().empty());

  exec(engine, "ALTER TABLE dictionary_away RENAME TO dictionary");
  ASSERT_TRUE(engine.add_dictionary_entry("Quorix").has_value());
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"Quorix"}));
  EXPECT_EQ(stored_terms(engine), (std::vector<std::string>{"Quorix"}));
}

TEST_F(EngineTest, RemoveTakesTheDatabaseFirst) {
  QuorixEngine engine = make_engine();
  ASSERT_TRUE(engine.update_dictionary({"a", "b", "a"}).has_value());

  exec(engine, "ALTER TABLE dictionary RENAME TO dictionary_away");
  auto failed = engine.remove_dictionary_entry("a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().detail().starts_with("remove dictionary entry: ")) << failed.error().message();
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"a", "b", "a"}));
  exec(engine, "ALTER TABLE dictionary_away RENAME TO dictionary");

  auto removed = engine.remove_dictionary_entry("a");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"b"}));

  // No row, but the list still drops its copies.
  ASSERT_TRUE(engine.add_dictionary_entry("c").has_value());
  ASSERT_TRUE(engine.history_db().remove_dictionary_entry("c").has_value());
  removed = engine.remove_dictionary_entry("c");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"b"}));
}

TEST_F(EngineTest, UpdateDictionaryReplacesTheListAndItsRows) {
  QuorixEngine engine = make_engine();
  ASSERT_TRUE(engine.history_db().add_dictionary_entry("learned", std::string("auto")).has_value());
  ASSERT_TRUE(engine.update_dictionary({"x", "y", "x"}).has_value());
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"x", "y", "x"}));

  // An empty list removes the listed terms; a term the list never held stays in the database.
  ASSERT_TRUE(engine.update_dictionary({}).has_value());
  EXPECT_TRUE(engine.dictionary().empty());
  EXPECT_EQ(stored_terms(engine), (std::vector<std::string>{"learned"}));
}

TEST_F(EngineTest, UpdateDictionaryThatFailsKeepsThePreviousListWhole) {
  QuorixEngine engine = make_engine();
  ASSERT_TRUE(engine.update_dictionary({"old", "kept"}).has_value());
  exec(engine,
       "CREATE TRIGGER reject_bad BEFORE INSERT ON dictionary WHEN NEW.term = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'term rejected'); END");
  auto r = engine.update_dictionary({"a", "bad", "b", "a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database error: update dictionary: add dictionary entry: term rejected");
  // Neither the removals nor the terms stored before the failing one stay.
  EXPECT_EQ(engine.dictionary(), (std::vector<std::string>{"old", "kept"}));
  EXPECT_EQ(stored_terms(engine), (std::vector<std::string>{"old", "kept"}));
}

}  // namespace

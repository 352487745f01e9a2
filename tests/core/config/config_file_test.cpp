// config.yaml over real files in a temporary data folder: reading, expansion, migrations,
// writing, and the errors a user sees.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/case_name.hpp"
#include <nlohmann/json.hpp>

#include "core/config/config.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
namespace config = quorix_core::config;
using config::Config;

namespace {

using quorix_test::ScopedEnv;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigFileTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ASSERT_TRUE(config::ensure_defaults().has_value());
  }
  fs::path file() const { return data_dir() / "config.yaml"; }
  void write(const std::string& text) const {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string load_error() const {
    auto r = config::load_config();
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().message();
  }
};

// ---- reading -----------------------------------------------------------------

TEST_F(ConfigFileTest, MissingFileGivesTheDefaultsAndCreatesNothing) {
  ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt), lang("LANG", "zh_CN.UTF-8");
  auto r = config::load_config();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, Config{});
  EXPECT_FALSE(fs::exists(file()));
}

// A first start (no file) takes the primary language from the locale; a file, and a file that
// lacks the key, keep the language they have or the fixed default.
struct LocaleCase {
  const char* name;
  std::optional<std::string> lc_all, lc_messages, lang;
  const char* file;  // nullptr: no config.yaml
  const char* primary_language;
};

class ConfigLocale : public ConfigFileTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(ConfigLocale, PicksThePrimaryLanguage) {
  const auto& c = GetParam();
  ScopedEnv all("LC_ALL", c.lc_all), messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
  if (c.file) write(c.file);
  auto r = config::load_config();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->primary_language, c.primary_language);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLocale,
    ::testing::Values(
        LocaleCase{"SimplifiedChina", std::nullopt, std::nullopt, "zh_CN.UTF-8", nullptr, "简体中文"},
        LocaleCase{"SimplifiedSingapore", std::nullopt, std::nullopt, "zh_SG", nullptr, "简体中文"},
        LocaleCase{"TraditionalTaiwan", std::nullopt, std::nullopt, "zh_TW.UTF-8", nullptr, "繁體中文"},
        LocaleCase{"TraditionalHongKong", std::nullopt, std::nullopt, "zh_HK.UTF-8", nullptr, "繁體中文"},
        LocaleCase{"TraditionalMacao", std::nullopt, std::nullopt, "zh_MO", nullptr, "繁體中文"},
        LocaleCase{"Japanese", std::nullopt, std::nullopt, "ja_JP.UTF-8", nullptr, "日本語"},
        LocaleCase{"Korean", std::nullopt, std::nullopt, "ko_KR.UTF-8", nullptr, "한국어"},
        LocaleCase{"EnglishBritain", std::nullopt, std::nullopt, "en_GB.UTF-8", nullptr, "English"},
        LocaleCase{"OtherLanguage", std::nullopt, std::nullopt, "de_DE.UTF-8@euro", nullptr, "English"},
        LocaleCase{"CLocale", std::nullopt, std::nullopt, "C.UTF-8", nullptr, "English"},
        LocaleCase{"NothingSet", std::nullopt, std::nullopt, std::nullopt, nullptr, "English"},
        // The first non-empty variable decides, in the C library's order.
        LocaleCase{"AllBeforeMessages", "ja_JP.UTF-8", "zh_TW.UTF-8", "en_US.UTF-8", nullptr, "日本語"},
        LocaleCase{"EmptyAllIsSkipped", "", "zh_TW.UTF-8", "en_US.UTF-8", nullptr, "繁體中文"},
        LocaleCase{"MessagesBeforeLang", std::nullopt, "en_US.UTF-8", "zh_CN.UTF-8", nullptr, "English"},
        LocaleCase{"FileKeepsItsLanguage", std::nullopt, std::nullopt, "ja_JP.UTF-8",
                   "primary_language: English\n", "English"},
        LocaleCase{"FileWithoutTheKeyKeepsTheFixedDefault", std::nullopt, std::nullopt, "en_US.UTF-8",
                   "onboarding_completed: true\n", "简体中文"}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) {
      return quorix_test::case_name(info.index, info.param.name);
    });

struct LoadCase {
  const char* name;
  const char* text;
  std::function<void(Config&)> expect;  // changes made to the defaults
};

class ConfigLoad : public ConfigFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigLoad, GivesTheRecord) {
  const auto& c = GetParam();
  write(c.text);
  auto r = config::load_config();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Config expected;
  c.expect(expected);
  EXPECT_EQ(*r, expected);
}

const LoadCase kLoadCases[] = {
    {"empty file", "", [](Config&) {}},
    {"only comments", "# nothing set yet\n# primary_language: English\n", [](Config&) {}},
    {"section key with nothing after it",
     "feedback:\nprimary_language: English\nonboarding_completed: true\n",
     [](Config& c) {
       c.primary_language = "English";
       c.onboarding_completed = true;
     }},
    {"undefined keys at every level",
     "theme: dark\nmodes:\n  translation_target_language: Deutsch\n  voice: {a: [1, 2]}\nllm:\n  extra: 1\n",
     [](Config& c) { c.modes.translation_target_language = "Deutsch"; }},
    {"skills renamed, sorted and de-duplicated",
     "sub_agent:\n  skills_enabled: [b, info/google-search, a, info/web-search]\n",
     [](Config& c) {
       c.sub_agent.skills_enabled = {"a", "b", "info/web-search"};
     }},
    {"skills sorted even without a rename", "sub_agent:\n  skills_enabled: [z, a, z]\n",
     [](Config& c) {
       c.sub_agent.skills_enabled = {"a", "z"};
     }},
    {"agent reasoning always minimal", "sub_agent:\n  llm:\n    reasoning_effort: high\n    model: m\n",
     [](Config& c) { c.sub_agent.llm.model = "m"; }},
    {"dictation reasoning is kept", "llm:\n  reasoning_effort: high\n",
     [](Config& c) { c.llm.reasoning_effort = "high"; }},
    {"integer temperature", "llm: {temperature: 1}\nsub_agent: {llm: {temperature: 1}}\n",
     [](Config& c) {
       c.llm.temperature = 1.0;
       c.sub_agent.llm.temperature = 1.0;
     }},
    {"alias followed to its anchor", "base: &keys [left_option, space]\nhotkey:\n  dictate_keys: *keys\n",
     [](Config& c) {
       c.hotkey.dictate_keys = {"left_option", "space"};
     }},
    {"scalars read as text", "primary_language: 123\nselected_mic: true\nlanguage_variants: [yes, 1.5]\n",
     [](Config& c) {
       c.primary_language = "123";
       c.selected_mic = "true";
       c.language_variants = {"yes", "1.5"};
     }},
    {"partial sections keep their other defaults",
     "sub_agent:\n  runtimes_enabled: {opencli: false}\n  llm:\nhotkey:\n  dictate_keys: [right_option]\n",
     [](Config& c) {
       c.sub_agent.runtimes_enabled.opencli = false;
       c.hotkey.dictate_keys = {"right_option"};
     }},
    {"null microphone", "selected_mic: ~\n", [](Config&) {}},
    {"a text key with nothing after it is empty text", "llm:\n  reasoning_effort:\n  model:\n",
     [](Config& c) { c.llm.reasoning_effort = ""; }},
    {"a reference with no closing brace is left as written", "primary_language: a${HOME\n",
     [](Config& c) { c.primary_language = "a${HOME"; }},
    {"a reference in a comment swallows the lines up to the next brace",
     "# see ${ the notes\nprimary_language: English\n}\nselected_mic: y\n",
     [](Config& c) { c.selected_mic = "y"; }},
    {"unknown key names are kept", "hotkey:\n  dictate_keys: [Fn, hyper]\n",
     [](Config& c) {
       c.hotkey.dictate_keys = {"Fn", "hyper"};
     }},
    {"two custom models with one id both survive",
     "sub_agent:\n  active_model: m\n  custom_models:\n"
     "    - {id: m, provider: p, label: '', base_url: u1, api_key: k1, model: one}\n"
     "    - {id: m, provider: p, label: l, base_url: u2, api_key: k2, model: two}\n",
     [](Config& c) {
       c.sub_agent.active_model = "m";
       c.sub_agent.custom_models = {{"m", "p", "", "u1", "k1", "one"}, {"m", "p", "l", "u2", "k2", "two"}};
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoad, ::testing::ValuesIn(kLoadCases), [](const auto& info) {
  return quorix_test::case_name(info.index, info.param.name);
});

struct LoadErrorCase {
  const char* text;
  const char* reader_message;  // after "config error: parse <path>: "
};

class ConfigLoadError : public ConfigFileTest, public ::testing::WithParamInterface<LoadErrorCase> {};

TEST_P(ConfigLoadError, NamesTheFileAndTheReason) {
  const auto& c = GetParam();
  write(c.text);
  EXPECT_EQ(load_error(), "config error: parse " + file().string() + ": " + c.reader_message);
  EXPECT_EQ(slurp(file()), c.text) << "a file that fails to read is never rewritten";
}

const LoadErrorCase kLoadErrorCases[] = {
    {"primary_language: a\nprimary_language: b\n", "duplicate field `primary_language` at line 1 column 1"},
    {"modes:\n  translation_target_language: a\n  translation_target_language: b\n",
     "modes: duplicate field `translation_target_language` at line 2 column 3"},
    {"modes: [English]\n", "modes: invalid type: sequence, expected struct ModesSection at line 1 column 8"},
    {"feedback: ~\n",
     "feedback: invalid type: unit value, expected struct FeedbackSection at line 1 column 11"},
    {"feedback:\n  start_sound: yes\n",
     "feedback.start_sound: invalid type: string \"yes\", expected a boolean at line 2 column 16"},
    {"llm:\n  max_output_tokens: 4294967296\n",
     "llm.max_output_tokens: invalid value: integer `4294967296`, expected u32 at line 2 column 22"},
    {"sub_agent:\n  max_rounds: -1\n",
     "sub_agent.max_rounds: invalid value: integer `-1`, expected u64 at line 2 column 15"},
    {"sub_agent:\n  custom_models:\n    - {id: a, provider: p, base_url: u, api_key: k, model: m}\n",
     "sub_agent.custom_models[0]: missing field `label` at line 3 column 7"},
    {"text_normalization:\n  rules:\n    - pattern: a\n",
     "text_normalization.rules[0]: missing field `replacement` at line 3 column 7"},
    {"primary_language: a\n---\nprimary_language: b\n",
     "deserializing from YAML containing more than one document is not supported"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoadError, ::testing::ValuesIn(kLoadErrorCases), [](const auto& info) {
  return quorix_test::case_name(info.index, info.param.text);
});

TEST_F(ConfigFileTest, UnreadableFilesGiveTheReadError) {
  const std::string prefix = "config error: read " + file().string() + ": ";
  write("primary_language: \"\xff\"\n");
  EXPECT_EQ(load_error(), prefix + "stream did not contain valid UTF-8");

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load_error(), prefix + "Is a directory (os error 21)");

  // A pipe would block a plain read for ever.
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_error(), prefix + "not a regular file");
}

// ---- environment references ------------------------------------------------

TEST_F(ConfigFileTest, ReferencesExpandOnLoadAndTheValuesReachTheFileOnSave) {
  ScopedEnv mic("QUORIX_TEST_MIC", "USB Mic");
  ScopedEnv unset("QUORIX_TEST_UNSET", std::nullopt);
  ScopedEnv key("QUORIX_TEST_KEY", "sk-test");
  write(
      "selected_mic: ${QUORIX_TEST_MIC}\n"
      "primary_language: \"x${QUORIX_TEST_UNSET}y\"\n"
      "llm:\n  api_key: ${QUORIX_TEST_KEY}\n");
  auto r = config::load_config();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->selected_mic, "USB Mic");
  EXPECT_EQ(r->primary_language, "xy");
  EXPECT_EQ(r->llm.api_key, "sk-test");

  ASSERT_TRUE(config::save_config(*r).has_value());
  const auto text = slurp(file());
  EXPECT_EQ(text.find("${"), std::string::npos);
  EXPECT_NE(text.find("selected_mic: USB Mic\n"), std::string::npos) << text;
  EXPECT_NE(text.find("api_key: sk-test\n"), std::string::npos) << text;
}

TEST_F(ConfigFileTest, SelfReferringVariablesStopInsteadOfLoopingForEver) {
  ScopedEnv loop("QUORIX_TEST_LOOP", "${QUORIX_TEST_LOOP}");
  ScopedEnv grow("QUORIX_TEST_GROW", "${QUORIX_TEST_GROW}" + std::string(64 * 1024, 'x'));
  write("primary_language: ${QUORIX_TEST_LOOP}\nselected_mic: ok\n");
  auto r = config::load_config();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->primary_language, "${QUORIX_TEST_LOOP}");
  EXPECT_EQ(r->selected_mic, "ok");

  // Each round adds 64 KiB: the growth bound ends this one long before the count does.
  const std::string input = "${QUORIX_TEST_GROW}";
  const auto grown = config::expand_env_references(input);
  EXPECT_LE(grown.size(), input.size() + config::kMaxEnvGrowthBytes);
  EXPECT_GT(grown.size(), config::kMaxEnvGrowthBytes / 2);
  EXPECT_EQ(grown.rfind("${QUORIX_TEST_GROW}", 0), 0u);
}

TEST(ConfigExpand, ReplacesEveryReferenceFromTheStartAgain) {
  ScopedEnv a("QUORIX_TEST_A", "${QUORIX_TEST_B}!");
  ScopedEnv b("QUORIX_TEST_B", "en");
  ScopedEnv brace("QUORIX_TEST_BRACE", "{QUORIX_TEST_B}");
  ScopedEnv bad("QUORIX_TEST_BAD", "\xff");
  ScopedEnv unset("QUORIX_TEST_UNSET", std::nullopt);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"no references", "no references"},
      {"${QUORIX_TEST_A}", "en!"},               // a value holding a reference
      {"$${QUORIX_TEST_B}", "$en"},              // the dollar in front stays
      {"$${QUORIX_TEST_BRACE}", "en"},           // the dollar meets the value's brace
      {"<${QUORIX_TEST_UNSET}>", "<>"},          // unset: empty text
      {"<${QUORIX_TEST_BAD}>", "<>"},            // not UTF-8: empty text
      {"<${}>", "<>"},                           // empty name
      {"a ${ QUORIX_TEST_B} b", "a  b"},         // the name is not trimmed
      {"${QUORIX_TEST_B} ${oops", "en ${oops"},  // no closing brace: the rest stays
      {"${a ${QUORIX_TEST_B}} z", "} z"},        // the first closing brace ends the name
  };
  for (const auto& c : cases) EXPECT_EQ(config::expand_env_references(c.in), c.out) << c.in;
}

// ---- writing -----------------------------------------------------------------

TEST_F(ConfigFileTest, DefaultsAreWrittenWithEveryKeyInDeclaredOrder) {
  ASSERT_TRUE(config::save_config(Config{}).has_value());
  EXPECT_EQ(slurp(file()), R"(primary_language: 简体中文
feedback:
  start_sound: true
  stop_sound: true
  error_sound: true
  mute_when_dictating: false
  show_interim_text: true
dictionary:
  path: dictionary.txt
hotkey:
  dictate_keys:
  - fn
  translate_keys:
  - fn
  - left_shift
  assistant_keys:
  - fn
  - space
  mouse_dictate_keys: []
  mouse_translate_keys: []
  mouse_assistant_keys: []
context:
  enabled: true
  max_visible_chars: 10000
  blacklist: []
  history_context: true
  history_context_entries: 5
modes:
  translation_target_language: English
llm:
  local_enabled: true
  base_url: ''
  api_key: ''
  model: ''
  temperature: 0.0
  top_p: 1.0
  timeout_ms: 8000
  max_output_tokens: 1024
  dictionary_max_candidates: 0
  reasoning_effort: minimal
  local_model: Qwen3.5-4B-Q4_K_M.gguf
  local_threads: 4
  local_gpu_layers: -1
  short_text_threshold: 4
sub_agent:
  enabled: true
  llm:
    provider: openai_compatible
    base_url: ''
    api_key: ''
    model: ''
    temperature: 0.2
    max_tokens: 4096
    timeout_ms: 90000
    reasoning_effort: minimal
    official_enabled: true
  max_rounds: 8
  default_workspace: ~/Documents/Quorix-Workspace
  workspaces:
  - ~/Documents
  - ~/Downloads
  - ~/Desktop
  - ~/Documents/Quorix-Workspace
  skills_enabled: []
  runtimes_enabled:
    opencli: true
    applescript: true
    fs: true
  custom_models: []
  active_model: ''
app_behavior:
  autostart: true
  show_in_dock: true
text_normalization:
  enabled: false
  rules: []
selected_mic: null
language_variants: []
onboarding_completed: false
)");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ConfigFileTest, EveryValueReadsBackAfterASave) {
  Config c;
  c.primary_language = "English";
  c.feedback.mute_when_dictating = true;
  c.hotkey.mouse_dictate_keys = {"mouse_back"};
  c.context.blacklist = {"com.example.secret"};
  c.modes.translation_target_language = "日本語";
  c.llm.api_key = "true";  // text that would read back as a boolean unquoted
  c.llm.model = "123";
  c.llm.temperature = 0.7;
  c.llm.local_gpu_layers = -2147483647 - 1;
  c.llm.max_output_tokens = 4294967295u;
  c.sub_agent.skills_enabled = {"a", "info/web-search"};
  c.sub_agent.custom_models = {{"m1", "openai", "Mine", "https://x.invalid/v1", "k: #1", "gpt"}};
  c.sub_agent.active_model = "m1";
  c.text_normalization.enabled = true;
  c.text_normalization.rules = {{"(\\d+)\\s*%", "$1 percent"}, {"~", "null"}};
  c.selected_mic = "";
  c.language_variants = {"zh-TW", "line one\nline two"};
  c.onboarding_completed = true;
  ASSERT_TRUE(config::save_config(c).has_value());
  auto r = config::load_config();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, c);
  EXPECT_NE(slurp(file()).find("- |-\n  line one\n  line two\n"), std::string::npos) << slurp(file());
}

TEST_F(ConfigFileTest, SaveDropsWhatTheRecordDoesNotHold) {
  write("# my notes\ntheme: dark\nmodes:\n  translation_target_language: Deutsch\n  voice: x\n");
  auto r = config::load_config();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(config::save_config(*r).has_value());
  const auto text = slurp(file());
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("voice"), std::string::npos);
  EXPECT_EQ(text.find("# my notes"), std::string::npos);
  EXPECT_NE(text.find("translation_target_language: Deutsch"), std::string::npos);
}

TEST_F(ConfigFileTest, SaveMakesAnExistingFileOwnerOnlyAndLeavesNoTemporaryFile) {
  write("primary_language: English\n");
  fs::permissions(file(), static_cast<fs::perms>(0644));
  ASSERT_TRUE(config::save_config(Config{}).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(data_dir() / "config.yaml.tmp"));
  EXPECT_EQ(config::load_config().value(), Config{});
}

// The link's target may be anything, anywhere (the link may even have been planted): the save
// replaces the link and leaves what it pointed at alone.
TEST_F(ConfigFileTest, SaveReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  const auto real = home() / "dotfiles" / "quorix.yaml";
  fs::create_directories(real.parent_path());
  const std::string original = "primary_language: English\n";
  { std::ofstream(real) << original; }
  fs::permissions(real, static_cast<fs::perms>(0644));
  fs::create_symlink(real, file());
  Config c;
  c.primary_language = "日本語";
  ASSERT_TRUE(config::save_config(c).has_value());
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(config::load_config().value().primary_language, "日本語");
  EXPECT_EQ(slurp(real), original);
  EXPECT_EQ(mode_of(real), 0644u);
}

// What the user typed by hand into a file the reader refuses is kept, byte for byte, before the
// first save replaces it; a later save leaves that copy alone.
TEST_F(ConfigFileTest, SaveKeepsAnUnreadableFileAsBad) {
  const auto bad = data_dir() / "config.yaml.bad";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"syntax", "primary_language: [English\n"},
      {"wrong kind", "primary_language: English\nfeedback: ~\n"},
      {"not UTF-8", "primary_language: \"\xff\"\n"},
  };
  Config c;
  c.primary_language = "English";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(bad);
    write(k.text);
    ASSERT_FALSE(config::load_config().has_value());
    ASSERT_TRUE(config::save_config(c).has_value());
    EXPECT_EQ(slurp(bad), k.text);
    EXPECT_EQ(mode_of(bad), 0600u);
    EXPECT_EQ(config::load_config().value(), c);

    std::ofstream(bad, std::ios::trunc) << "kept";
    ASSERT_TRUE(config::save_config(Config{}).has_value());
    EXPECT_EQ(slurp(bad), "kept");
  }
  // A readable file is simply replaced.
  fs::remove(bad);
  ASSERT_TRUE(config::save_config(c).has_value());
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(ConfigFileTest, AFileThatCannotBeKeptIsNotReplaced) {
  const std::string original = "feedback: ~\n";
  write(original);
  // A folder where the copy belongs.
  fs::create_directory(data_dir() / "config.yaml.bad");
  auto r = config::save_config(Config{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config error: write " + (data_dir() / "config.yaml.bad").string() +
                                     ": Is a directory (os error 21)");
  EXPECT_EQ(slurp(file()), original);
}

// A megabyte anchored once and aliased a few hundred times must not become hundreds of
// megabytes at start.
TEST_F(ConfigFileTest, AliasesOfALargeAnchorAreRefused) {
  std::string text = "selected_mic: &mic \"" + std::string(1 << 20, 'm') + "\"\nlanguage_variants: [";
  for (int i = 0; i < 200; ++i) text += i ? ", *mic" : "*mic";
  text += "]\n";
  write(text);
  const auto error = load_error();
  EXPECT_TRUE(error.starts_with("config error: parse " + file().string() +
                                ": alias expansion limit exceeded: the aliases would add more than "))
      << error.substr(0, 300);
}

TEST_F(ConfigFileTest, SaveWithoutTheDataFolderFailsWithTheWriteError) {
  fs::remove_all(data_dir());
  auto r = config::save_config(Config{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "config error: write " + file().string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(data_dir()));
}

// The check runs as an ordinary user: the superuser may write any file.
TEST_F(ConfigFileTest, SaveOverAReadOnlyFileFailsAndKeepsTheFile) {
  const std::string original = "primary_language: English\n";
  write(original);
  fs::permissions(file(), static_cast<fs::perms>(0400));
  const auto expected = "config error: write " + file().string() + ": Permission denied (os error 13)";
  EXPECT_EXIT(
      {
        if (::geteuid() == 0) {
          const uid_t nobody = 65534;
          for (const auto& p : {home(), data_dir(), file()})
            if (::chown(p.c_str(), nobody, nobody) != 0) std::_Exit(3);
          if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(3);
        }
        auto r = config::save_config(Config{});
        std::_Exit(!r.has_value() && r.error().message() == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(file()), original);
}

// ---- the data folder -----------------------------------------------------------

TEST_F(ConfigFileTest, EnsureDefaultsCreatesAnOwnerOnlyFolderAndItsRecordings) {
  EXPECT_TRUE(fs::is_directory(data_dir() / "recordings"));
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_TRUE(config::ensure_defaults().has_value()) << "a second call finds everything in place";

  // Missing parents are created too.
  ScopedEnv deeper("HOME", (home() / "a" / "b").string());
  ASSERT_TRUE(config::ensure_defaults().has_value());
  EXPECT_TRUE(fs::is_directory(home() / "a" / "b" / ".quorix" / "recordings"));
}

TEST_F(ConfigFileTest, EnsureDefaultsOverAFileNamesTheFolderItCouldNotCreate) {
  fs::remove_all(data_dir());
  { std::ofstream(data_dir()) << "not a folder"; }
  auto r = config::ensure_defaults();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config error: create " + (data_dir() / "recordings").string() +
                                     ": Not a directory (os error 20)");
}

TEST(ConfigDir, FollowsHome) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(config::config_dir(), fs::path("/home/someone/.quorix"));
    EXPECT_EQ(config::config_path(), fs::path("/home/someone/.quorix/config.yaml"));
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(config::config_dir(), fs::path(".quorix"));
  }
  // Without a usable HOME, the home folder the user database names; never a folder shared by
  // every user.
  const struct passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("/home/\xff")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(config::config_dir(), fs::path(user->pw_dir) / ".quorix");
    EXPECT_FALSE(config::config_dir().string().starts_with("/tmp")) << config::config_dir();
  }
}

// The custom folder is set once for the whole process, so it is tried in a child process.
TEST(ConfigDir, CustomFolderIsUsedAsGivenAndSetOnlyOnce) {
  EXPECT_EXIT(
      {
        bool ok = config::set_custom_base_dir("/srv/quorix-data") && !config::set_custom_base_dir("/other") &&
                  config::config_dir() == fs::path("/srv/quorix-data");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the language code and the JSON form ------------------------------------------

TEST(ConfigLanguage, CodeOfThePrimaryLanguage) {
  const struct {
    const char* language;
    const char* code;
  } cases[] = {
      {"English", "en"}, {"简体中文", "zh"}, {"繁體中文", "zh"}, {"日本語", "ja"}, {"한국어", "ko"},
      {"Deutsch", ""},   {" English", ""},   {"english", ""},    {"", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.primary_language = c.language;
    EXPECT_EQ(cfg.asr_language_code(), c.code) << c.language;
  }
  EXPECT_EQ(Config{}.asr_language_code(), "zh");
}

TEST(ConfigJson, ObjectFormKeepsTheDocumentsKeysAndOrder) {
  Config c;
  c.sub_agent.custom_models = {{"m1", "p", "l", "u", "k", "m"}};
  const auto j = config::config_to_json(c);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"primary_language", "feedback", "dictionary", "hotkey", "context",
                                            "modes", "llm", "sub_agent", "app_behavior", "text_normalization",
                                            "selected_mic", "language_variants", "onboarding_completed"}));
  EXPECT_TRUE(j["selected_mic"].is_null());
  EXPECT_EQ(j["sub_agent"]["custom_models"][0].dump(),
            R"({"id":"m1","provider":"p","label":"l","base_url":"u","api_key":"k","model":"m"})");
  EXPECT_EQ(config::config_from_json(j).value(), c);
}

TEST(ConfigJson, ReadingRules) {
  const struct {
    const char* json;
    std::function<void(Config&)> expect;  // nullptr: an error is expected
    const char* error;
  } cases[] = {
      {R"({})", [](Config&) {}, ""},
      {R"({"modes":{"translation_target_language":"中文"},"x":1})",
       [](Config& c) { c.modes.translation_target_language = "中文"; }, ""},
      // Only an object is a record: `[]` would otherwise reset every setting.
      {R"([])", nullptr, "invalid type: sequence, expected struct Config"},
      {R"(["English"])", nullptr, "invalid type: sequence, expected struct Config"},
      {R"({"modes":["Deutsch"]})", nullptr, "invalid type: sequence, expected struct ModesSection"},
      {R"({"sub_agent":[false]})", nullptr, "invalid type: sequence, expected struct SubAgentSection"},
      {R"({"dictionary":[]})", nullptr, "invalid type: sequence, expected struct DictionarySection"},
      {R"({"sub_agent":{"custom_models":[["a","b","c","d","e","f"]]}})", nullptr,
       "invalid type: sequence, expected struct CustomModel"},
      {R"({"primary_language":null})", nullptr, "invalid type: null, expected a string"},
      {R"({"feedback":{"start_sound":"true"}})", nullptr,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"modes":"English"})", nullptr, "invalid type: string \"English\", expected struct ModesSection"},
  };
  for (const auto& c : cases) {
    auto r = config::config_from_json(nlohmann::ordered_json::parse(c.json));
    if (c.expect) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
      Config expected;
      c.expect(expected);
      EXPECT_EQ(*r, expected) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
}

TEST(ConfigJson, NoExpansionOrMigrationOnTheJsonForm) {
  ScopedEnv b("QUORIX_TEST_B", "en");
  auto r = config::config_from_json(nlohmann::json::parse(
      R"({"primary_language":"${QUORIX_TEST_B}","sub_agent":{"skills_enabled":["info/google-search"],
          "llm":{"reasoning_effort":"high"}}})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->primary_language, "${QUORIX_TEST_B}");
  EXPECT_EQ(r->sub_agent.skills_enabled, std::vector<std::string>{"info/google-search"});
  EXPECT_EQ(r->sub_agent.llm.reasoning_effort, "high");
}

}  // namespace

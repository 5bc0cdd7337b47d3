#include "platform/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/system.h"
#include "test_util.h"

namespace vexo::platform {
namespace {

using testing::ConfigFixture;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedEnv;
using Entries = std::vector<std::pair<std::string, std::string>>;

const std::string kLongSection = "HKCU\\Software\\Tamber Software\\Tamber4\\ThisComputer\\Deeper Still";

class SettingsTest : public ConfigFixture {};

TEST_F(SettingsTest, Directories) {
  EXPECT_EQ(ConfigDir(), config_dir());
  EXPECT_EQ(DataDir(), tmp_ / "data/vexo");
  env_.Set("VEXO_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(ConfigDir(), tmp_ / "xdg-config/vexo");
  env_.Set("XDG_CONFIG_HOME", "relative/ignored");
  env_.Set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(ConfigDir(), tmp_ / "home/.config/vexo");
  EXPECT_EQ(DataDir(), tmp_ / "home/.local/share/vexo");
}

TEST_F(SettingsTest, RoundTripKeepsOrderAndSpelling) {
  std::string long_value(1000, 'v');
  WriteSettings(
      "\xEF\xBB\xBF; written by hand\r\n"
      "[ODBC]\r\n"
      "DEFAULT DRIVER=PARADOX\r\n"
      "PATH=C:\\DATA\\\r\n"
      "[" + kLongSection + "]\n"
      "ProgramVersion = 722\n"
      "Note=x ; not #a comment\n"
      "Long=" + long_value + "\n"
      "\n"
      "# comment\n"
      "[Drives]\n"
      "C=/var/lib/vexo/c\n");
  IniFile ini = LoadSettings();
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"ODBC", kLongSection, "Drives"}));
  EXPECT_EQ(ini.Entries("odbc"), (Entries{{"DEFAULT DRIVER", "PARADOX"}, {"PATH", "C:\\DATA\\"}}));
  EXPECT_EQ(ini.Get(AsciiUpper(kLongSection), "programversion"), "722");
  EXPECT_EQ(ini.Get(kLongSection, "Note"), "x ; not #a comment");
  EXPECT_EQ(ini.Get(kLongSection, "Long"), long_value);
  EXPECT_EQ(ini.Get("drives", "c"), "/var/lib/vexo/c");
  EXPECT_EQ(ini.Get("Drives", "D"), std::nullopt);
  EXPECT_EQ(ini.Get("Nowhere", "C"), std::nullopt);

  ini.Set("odbc", "path", "D:\\NEW\\");      // replaced in place, spelling kept
  ini.Set("ODBC", "Added Key", "x=y");       // appended
  ini.Set("New Section", "K", "");           // appended with its section
  ini.Save();
  EXPECT_EQ(ReadFile(settings_path()),
            "[ODBC]\n"
            "DEFAULT DRIVER=PARADOX\n"
            "PATH=D:\\NEW\\\n"
            "Added Key=x=y\n"
            "\n"
            "[" + kLongSection + "]\n"
            "ProgramVersion=722\n"
            "Note=x ; not #a comment\n"
            "Long=" + long_value + "\n"
            "\n"
            "[Drives]\n"
            "C=/var/lib/vexo/c\n"
            "\n"
            "[New Section]\n"
            "K=\n");
  IniFile again = LoadSettings();
  for (const std::string& s : ini.Sections()) EXPECT_EQ(again.Entries(s), ini.Entries(s)) << s;
  EXPECT_EQ(again.Sections(), ini.Sections());
}

TEST_F(SettingsTest, SaveCreatesPrivateFilesAndKeepsAnExistingMode) {
  env_.Set("VEXO_CONFIG_DIR", tmp_ / "new/config");
  IniFile ini = LoadSettings();  // missing: empty
  EXPECT_TRUE(ini.Sections().empty());
  ini.Set("Settings", "TablePassword", "1234");
  ini.Save();
  EXPECT_EQ(ModeOf(tmp_ / "new/config"), 0700u);
  EXPECT_EQ(ModeOf(tmp_ / "new/config/settings.ini"), 0600u);
  // The owner's choice stands: a file made readable by others stays so (and
  // TablePassword keeps warning about it) rather than being quietly trusted.
  for (unsigned mode : {0644u, 0640u, 0600u}) {
    chmod((tmp_ / "new/config/settings.ini").c_str(), mode);
    ini.Save();
    EXPECT_EQ(ModeOf(tmp_ / "new/config/settings.ini"), mode);
  }
}

TEST_F(SettingsTest, SetRefusesWhatTheFileCannotHold) {
  IniFile ini = LoadSettings();
  EXPECT_THROW(ini.Set("S", "a=b", "v"), std::invalid_argument);
  EXPECT_THROW(ini.Set("S", "a:b", "v"), std::invalid_argument);
  EXPECT_THROW(ini.Set("S", "", "v"), std::invalid_argument);
  EXPECT_THROW(ini.Set("S", ";k", "v"), std::invalid_argument);
  EXPECT_THROW(ini.Set("S", "k", "two\nlines"), std::invalid_argument);
  EXPECT_THROW(ini.Set("S]x", "k", "v"), std::invalid_argument);
  EXPECT_FALSE(ini.HasSection("S"));
}

TEST_F(SettingsTest, TablePassword) {
  std::string warning = "stale";
  EXPECT_EQ(TablePassword(&warning), "9573");  // no file
  EXPECT_EQ(warning, "");

  WriteSettings("[Settings]\nTablePassword=1234\n", 0600);
  EXPECT_EQ(TablePassword(&warning), "1234");
  EXPECT_EQ(warning, "");

  for (unsigned mode : {0640u, 0604u}) {
    chmod(settings_path().c_str(), mode);
    EXPECT_EQ(TablePassword(&warning), "9573") << mode;
    EXPECT_NE(warning.find(settings_path()), std::string::npos) << warning;
    EXPECT_NE(warning.find("other users"), std::string::npos) << warning;
    EXPECT_EQ(TablePassword(), "9573");  // no place for the warning: still safe
  }

  WriteSettings("[Settings]\nOther=1\n", 0600);
  EXPECT_EQ(TablePassword(&warning), "9573");
  EXPECT_EQ(warning, "");
}

TEST_F(SettingsTest, SortBuffer) {
  constexpr size_t kDefault = size_t{256} << 20;
  EXPECT_EQ(SortBufferBytes(), kDefault);  // no file
  const struct {
    const char* value;
    size_t want;
  } cases[] = {
      {"64M", size_t{64} << 20}, {"2g", size_t{2} << 30}, {"512K", size_t{512} << 10}, {" 100000 ", 100000},
      {"1", 4096},  // the least taken
      {"", kDefault}, {"lots", kDefault}, {"12Q", kDefault}, {"-5M", kDefault},
      {"99999999999999999999", kDefault},  // beyond any memory
  };
  for (const auto& c : cases) {
    WriteSettings(std::string("[Settings]\nSortBuffer=") + c.value + "\n");
    EXPECT_EQ(SortBufferBytes(), c.want) << "\"" << c.value << "\"";
  }
}

TEST_F(SettingsTest, TablesAtOnce) {
  const size_t fallback = std::min<size_t>(ProcessorCount(), kMostTablesAtOnce);
  EXPECT_EQ(TablesAtOnce(), fallback);  // no file
  const struct {
    const char* value;
    size_t want;
  } cases[] = {
      {"1", 1}, {" 3 ", 3}, {"40", 40}, {"1000", 64}, {"99999999999999999999", 64},  // at most 64
      {"0", fallback}, {"", fallback}, {"two", fallback}, {"-2", fallback}, {"4x", fallback},
  };
  for (const auto& c : cases) {
    WriteSettings(std::string("[Settings]\nTablesAtOnce=") + c.value + "\n");
    EXPECT_EQ(TablesAtOnce(), c.want) << "\"" << c.value << "\"";
  }
}

TEST_F(SettingsTest, RegistryKeys) {
  const std::string path = "Software\\Tamber Software\\Tamber4\\ThisComputer";
  EXPECT_EQ(RegistryKey::Open(RegistryRoot::CurrentUser, path, false), std::nullopt);

  std::optional<RegistryKey> key = RegistryKey::Open(RegistryRoot::CurrentUser, path, true);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->section(), "HKCU\\" + path);
  EXPECT_EQ(ModeOf(settings_path()), ~0u);  // an empty key writes no file
  EXPECT_EQ(key->ReadString("ProgramVersion"), std::nullopt);
  std::optional<RegistryKey> created = RegistryKey::Open(RegistryRoot::CurrentUser, path, false);
  ASSERT_TRUE(created);  // but it is there for this process
  EXPECT_EQ(created->ReadString("ProgramVersion"), std::nullopt);
  EXPECT_THROW(RegistryKey::Open(RegistryRoot::CurrentUser, "Bad]Name", true), std::invalid_argument);

  key->WriteString("ProgramVersion", "722");
  EXPECT_EQ(ModeOf(settings_path()), 0600u);  // a new file is private
  std::optional<RegistryKey> again =
      RegistryKey::Open(RegistryRoot::CurrentUser, "software\\TAMBER SOFTWARE\\tamber4\\thiscomputer", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadString("programversion"), "722");
  EXPECT_EQ(RegistryKey::Open(RegistryRoot::LocalMachine, path, false), std::nullopt);
  EXPECT_EQ(LoadSettings().Entries("HKCU\\" + path), (Entries{{"ProgramVersion", "722"}}));
}

// A settings file others may read is not trusted for the table password;
// opening a key, or writing one, must not make it look private.
TEST_F(SettingsTest, KeysLeaveTheFilesModeAlone) {
  const std::string path = "Software\\Tamber Software\\Tamber4\\ThisComputer";
  const std::string text = "[Settings]\nTablePassword=1234\n";
  WriteSettings(text, 0644);

  std::optional<RegistryKey> key = RegistryKey::Open(RegistryRoot::CurrentUser, path, true);
  ASSERT_TRUE(key);
  EXPECT_EQ(ReadFile(settings_path()), text);
  EXPECT_EQ(ModeOf(settings_path()), 0644u);
  std::string warning;
  EXPECT_EQ(TablePassword(&warning), "9573");
  EXPECT_NE(warning.find("other users"), std::string::npos) << warning;

  key->WriteString("ProgramVersion", "722");
  EXPECT_EQ(ModeOf(settings_path()), 0644u);
  EXPECT_EQ(LoadSettings().Get("HKCU\\" + path, "ProgramVersion"), "722");
  EXPECT_EQ(TablePassword(&warning), "9573");
  EXPECT_NE(warning.find("other users"), std::string::npos) << warning;
}

TEST_F(SettingsTest, UnreadableFileIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root may read any file";
  WriteSettings("[Settings]\nTablePassword=1234\n", 0200);
  EXPECT_THROW(LoadSettings(), IoError);
  std::string warning;
  EXPECT_EQ(TablePassword(&warning), "9573");
  EXPECT_NE(warning.find(settings_path()), std::string::npos) << warning;
}

class SettingsRobustTest : public ConfigFixture {};

TEST_F(SettingsRobustTest, BadLinesAreSkipped) {
  WriteSettings(
      "orphan=before any section\n"
      "[A]\n"
      "no equals sign\n"
      "[unclosed\n"
      "k=1\n"
      "   indented=2\n"
      "K=duplicate, the first counts\n"
      "[a]\n"
      "merged=3\n"
      "[]\n"
      "empty=4\n"
      "=no key\n"
      "[B] trailing\n"
      "x=5");  // no final line break
  IniFile ini = LoadSettings();
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"A", "", "B"}));
  EXPECT_EQ(ini.Entries("A"), (Entries{{"k", "1"}, {"indented", "2"}, {"merged", "3"}}));
  EXPECT_EQ(ini.Get("", "empty"), "4");
  EXPECT_EQ(ini.Get("B", "x"), "5");
}

TEST_F(SettingsRobustTest, GarbageDoesNotBreakLoading) {
  std::string garbage;
  for (int i = 0; i < 5000; i++) garbage += static_cast<char>((i * 7919) % 251 + 1);
  std::string text = "[S]\nk=" + std::string(100000, 'x') + "\n" + garbage + "\n[T]\nlast=1\n" +
                     std::string("[") + std::string(5000, 'n') + "]\nz=2\n" + std::string(3, '\0') + "\n";
  WriteSettings(text);
  IniFile ini = LoadSettings();
  EXPECT_EQ(ini.Get("S", "k")->size(), 100000u);
  EXPECT_EQ(ini.Get("T", "last"), "1");
  EXPECT_EQ(ini.Get(std::string(5000, 'n'), "z"), "2");
}

}  // namespace
}  // namespace vexo::platform

#include "platform/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "test_util.h"

namespace vexo::platform {
namespace {

using testing::ConfigFixture;
using testing::WriteFile;

// Drive C: is "<tmp>/c" and drive D: "<tmp>/d", both from [Drives].
class HostPathTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    c_ = tmp_ / "c";
    d_ = tmp_ / "d";
    WriteSettings("[Drives]\nC=" + c_ + "\nd=" + d_ + "\n");
    mkdir(c_.c_str(), 0755);
    mkdir(d_.c_str(), 0755);
    mkdir((c_ + "/Data").c_str(), 0755);
    WriteFile(c_ + "/Data/Stock.DB", "x");
    mkdir((c_ + "/twin").c_str(), 0755);
    WriteFile(c_ + "/twin/Twin.db", "1");
    WriteFile(c_ + "/twin/TWIN.DB", "2");
    WriteFile(d_ + "/Backup.txt", "");
  }
  std::string c_, d_;
};

TEST_F(HostPathTest, ResolvesWindowsNames) {
  struct Case {
    const char* name;
    const char* host;  // below drive C:'s directory
  } cases[] = {
      {"C:\\DATA\\STOCK.DB", "/Data/Stock.DB"},
      {"c:/data\\stock.db", "/Data/Stock.DB"},       // both separators, drive in lower case
      {"C:\\\\Data//.\\sTOCK.dB", "/Data/Stock.DB"},  // doubled separators and "."
      {"C:\\DATA\\NEW.DB", "/Data/NEW.DB"},           // new file keeps its name
      {"C:\\data\\NewDir\\Sub\\x.Db", "/Data/NewDir/Sub/x.Db"},
      {"C:\\data\\NewDir\\..\\stock.db", "/Data/Stock.DB"},
      {"C:\\..\\..\\data", "/Data"},  // ".." stops at the drive's root
      {"C:\\DATA\\", "/Data"},
      {"C:", ""},
      {"C:\\twin\\TWIN.DB", "/twin/TWIN.DB"},  // exact matches win
      {"C:\\twin\\Twin.db", "/twin/Twin.db"},
      {"C:\\twin\\twin.DB", "/twin/TWIN.DB"},  // otherwise the first in byte order
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostPath(c.name), c_ + c.host) << c.name;
  }
  EXPECT_EQ(HostPath("d:\\BACKUP.TXT"), d_ + "/Backup.txt");
  EXPECT_EQ(HostPath(""), "");
}

TEST_F(HostPathTest, HostAndRelativeNamesAreMatchedToo) {
  std::string upper_tail = c_ + "/DATA/STOCK.DB";
  EXPECT_EQ(HostPath(upper_tail), c_ + "/Data/Stock.DB");

  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(c_.c_str()), 0);
  std::string relative = HostPath("data\\STOCK.db");
  std::string dot = HostPath(".");
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(relative, c_ + "/Data/Stock.DB");
  EXPECT_EQ(dot, c_);
}

// A directory name stands for the one directory it matches ignoring case;
// two that differ only in case are both named and neither is taken.
TEST_F(HostPathTest, LookUpDirectoryFindsTheOneDirectoryOrNamesTheRivals) {
  mkdir((c_ + "/pair").c_str(), 0755);
  mkdir((c_ + "/PAIR").c_str(), 0755);
  WriteFile(c_ + "/DATA2", "a file, not a directory");
  mkdir((c_ + "/data2").c_str(), 0755);
  ASSERT_EQ(symlink((c_ + "/Data").c_str(), (c_ + "/DATA").c_str()), 0);  // the same directory again
  struct Case {
    std::string name;
    std::string host;
    std::vector<std::string> rivals;
  } cases[] = {
      {"C:\\DATA\\", c_ + "/DATA", {}},
      {"C:\\data", c_ + "/DATA", {}},
      {c_ + "/DATA2", c_ + "/data2", {}},
      {"C:\\Pair", "", {c_ + "/PAIR", c_ + "/pair"}},
      {"C:\\pair\\sub", "", {c_ + "/PAIR", c_ + "/pair"}},
      {"C:\\NEW\\..\\Data", c_ + "/DATA", {}},
      {"C:\\missing\\Dir", c_ + "/missing/Dir", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirLookup found = LookUpDirectory(c.name);
    EXPECT_EQ(found.host_path, c.host);
    EXPECT_EQ(found.rivals, c.rivals);
  }
}

TEST_F(HostPathTest, DriveMapping) {
  // Without [Drives], C: lies in the data directory; other drives are an error
  // that names the drive and where to map it.
  WriteSettings("[Settings]\nTablePassword=1111\n");
  EXPECT_EQ(DriveRoot('c'), tmp_ / "data/vexo/c");
  EXPECT_EQ(HostPath("C:\\x.db"), tmp_ / "data/vexo/c/x.db");
  try {
    HostPath("E:\\DATA\\a.db");
    FAIL() << "drive E: is not mapped";
  } catch (const IoError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("E:"), std::string::npos) << what;
    EXPECT_NE(what.find("[Drives]"), std::string::npos) << what;
  }
  EXPECT_THROW(DriveRoot('1'), IoError);
}

TEST(WildcardMatchTest, WindowsRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.db", "STOCK.DB", true},
      {"*.DB", "stock.db", true},
      {"*.db", "stock.dbx", false},
      {"*.db", "a.b.db", true},
      {"*.px", "stock.px.bak", false},
      {"*", "anything.at.all", true},
      {"*.*", "a.b", true},
      {"*.*", "readme", true},  // "*.*" also takes names without a dot
      {"*.", "readme", true},   // "*." takes only those
      {"*.", "a.b", false},
      {"stock.*", "stock", true},
      {"stock.*", "STOCK.X01", true},
      {"stock.*", "stocks", false},
      {"*.x*", "a.x01", true},
      {"*.x*", "a.x", true},
      {"*.x*", "a.y01", false},
      {"*.x??", "stock.x01", true},
      {"*.x??", "stock.XG2", true},
      {"*.x??", "stock.x1", true},  // "?" may match nothing at the end
      {"*.x??", "stock.x012", false},
      {"*.y??", "stock.x01", false},
      {"*.val", "Stock.VAL", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},  // but not in the middle
      {"a?.db", "a.db", true},  // nor before a dot, where it may match nothing
      {"a?.db", "ab.db", true},
      {"a?.db", "abc.db", false},
      {"", "a", false},
      {"*ab*", "xxaxxab", true},
      {"*ab*", "xxaxxa", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(WildcardMatchRobustTest, OddBytesAndLongInput) {
  // Bytes that could be mistaken for internal codes, and high bytes.
  EXPECT_TRUE(WildcardMatch("\x01\x02\x03\x04", "\x01\x02\x03\x04"));
  EXPECT_FALSE(WildcardMatch("\x01", "a"));
  EXPECT_FALSE(WildcardMatch("a", "\x01"));
  EXPECT_TRUE(WildcardMatch("\xE9*", "\xE9t\xE9.db"));
  EXPECT_TRUE(WildcardMatch(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  // Many stars against a long name that almost matches: a backtracking
  // matcher would never finish.
  std::string pattern;
  for (int i = 0; i < 200; i++) pattern += "*a";
  pattern += "*b";
  EXPECT_FALSE(WildcardMatch(pattern, std::string(5000, 'a')));
  EXPECT_TRUE(WildcardMatch(pattern, std::string(5000, 'a') + "b"));
}

TEST(HostPathRobustTest, OddNames) {
  testing::TempDir tmp;
  for (const char* name : {"\\", "/", "..", "\\..\\..\\..", ":", "?:\\x", "\\\\server\\share\\x"}) {
    EXPECT_NO_THROW(HostPath(name)) << name;
  }
  EXPECT_EQ(HostPath("\\..\\..\\etc"), "/etc");
  EXPECT_EQ(HostPath(tmp.path() + "/a\xFF\\..\\b"), tmp.path() + "/b");
}

class FindFilesTest : public HostPathTest {};

TEST_F(FindFilesTest, ListsMatchesWithFlags) {
  std::string dir = c_ + "/Data";
  WriteFile(dir + "/a.db", "12345");
  WriteFile(dir + "/B.DB", "");
  WriteFile(dir + "/.hidden.db", "");
  WriteFile(dir + "/ro.db", "");
  chmod((dir + "/ro.db").c_str(), 0444);
  mkdir((dir + "/sub.db").c_str(), 0755);
  ASSERT_EQ(mkfifo((dir + "/pipe.db").c_str(), 0644), 0);
  WriteFile(dir + "/a.px", "");

  std::vector<DirEntry> found = FindFiles("c:\\DATA\\*.DB");
  struct Want {
    const char* name;
    bool is_dir, hidden, read_only, system;
  } want[] = {
      {".hidden.db", false, true, false, false},
      {"a.db", false, false, false, false},
      {"B.DB", false, false, false, false},
      {"pipe.db", false, false, false, true},
      {"ro.db", false, false, true, false},
      {"Stock.DB", false, false, false, false},
      {"sub.db", true, false, false, false},
  };
  ASSERT_EQ(found.size(), std::size(want));
  for (size_t i = 0; i < found.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(found[i].name, want[i].name);
    EXPECT_EQ(found[i].host_path, dir + "/" + want[i].name);
    EXPECT_EQ(found[i].is_dir, want[i].is_dir);
    EXPECT_EQ(found[i].hidden, want[i].hidden);
    EXPECT_EQ(found[i].read_only, want[i].read_only);
    EXPECT_EQ(found[i].system, want[i].system);
  }
  EXPECT_EQ(found[1].size, 5u);

  EXPECT_EQ(FindFiles("C:\\Data\\*.px").size(), 1u);
  EXPECT_TRUE(FindFiles("C:\\Data\\*.mb").empty());
  EXPECT_TRUE(FindFiles("C:\\NoSuchDir\\*.*").empty());
  EXPECT_TRUE(FindFiles("C:\\Data\\Stock.DB\\*").empty());  // a file, not a directory
  // "." and ".." never match, even "*".
  for (const DirEntry& e : FindFiles("C:\\*")) {
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
  }
}

TEST(NameHelpersTest, Table) {
  struct Case {
    const char* name;
    const char* file_name;
    const char* dir;
    const char* ext;
    const char* with_bak;  // ChangeFileExt(name, ".bak")
  } cases[] = {
      {"C:\\a\\b.db", "b.db", "C:\\a", ".db", "C:\\a\\b.bak"},
      {"C:/a/b.db", "b.db", "C:/a", ".db", "C:/a/b.bak"},
      {"C:\\b.db", "b.db", "C:\\", ".db", "C:\\b.bak"},
      {"C:b.db", "b.db", "C:", ".db", "C:b.bak"},
      {"b.db", "b.db", "", ".db", "b.bak"},
      {"\\b", "b", "\\", "", "\\b.bak"},
      {"C:\\a.d\\b", "b", "C:\\a.d", "", "C:\\a.d\\b.bak"},
      {"C:\\a\\b.tar.gz", "b.tar.gz", "C:\\a", ".gz", "C:\\a\\b.tar.bak"},
      {"C:\\a\\", "", "C:\\a", "", "C:\\a\\.bak"},
      {"", "", "", "", ".bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractFileName(c.name), c.file_name);
    EXPECT_EQ(ExtractFileDir(c.name), c.dir);
    EXPECT_EQ(ExtractFileExt(c.name), c.ext);
    EXPECT_EQ(ChangeFileExt(c.name, ".bak"), c.with_bak);
  }
  EXPECT_EQ(AsciiUpper("stock\xE9.db"), "STOCK\xE9.DB");
  EXPECT_EQ(AsciiLower("STOCK\xC9.DB"), "stock\xC9.db");
  EXPECT_TRUE(EqualsIgnoreCase("Stock.DB", "STOCK.db"));
  EXPECT_FALSE(EqualsIgnoreCase("stock\xE9", "STOCK\xC9"));
  EXPECT_FALSE(EqualsIgnoreCase("stock", "stock "));
}

}  // namespace
}  // namespace vexo::platform

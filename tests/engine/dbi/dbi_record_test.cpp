// The calls the class library makes, on real tables in temporary
// directories: moving both ways, reading and changing records field by
// field, the database's directory and the alias lists.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/dbi_test_util.h"
#include "engine/dbi/dbi.h"
#include "engine/format/value.h"

namespace vexo::dbi {
namespace {

using engine::FieldType;
using engine::Record;
using engine::Value;
using engine::testing::AliasDir;
using engine::testing::Fld;
using engine::testing::MakeTable;

class DbiRecordTest : public ::testing::Test {
 protected:
  hDBIDb OpenDb(const char* name = "Tamber4db") {
    hDBIDb db = nullptr;
    DbiResult r = DbiOpenDatabase(name, &db);
    EXPECT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
    return db;
  }
  hDBICur OpenTable(hDBIDb db, const std::string& name) {
    hDBICur cur = nullptr;
    DbiResult r = DbiOpenTable(db, name.c_str(), nullptr, dbiOPENSHARED, &cur);
    EXPECT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
    return cur;
  }
  // Field 1 of the current record as an integer (-1 when it is not one).
  static int64_t First(hDBICur cur) {
    Value v;
    DbiResult r = DbiGetFieldValue(cur, 1, &v);
    EXPECT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
    return v.kind == Value::Kind::Int ? v.i : -1;
  }
  // Every record's fields, read front to back through a fresh cursor.
  std::vector<Record> Reopened(const std::string& table, size_t fields) {
    hDBIDb db = OpenDb();
    hDBICur cur = OpenTable(db, table);
    std::vector<Record> records;
    while (DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr) == DBIERR_NONE) {
      Record r(fields);
      for (uint16_t f = 1; f <= fields; ++f) EXPECT_EQ(DbiGetFieldValue(cur, f, &r[f - 1]), DBIERR_NONE);
      records.push_back(r);
    }
    EXPECT_EQ(DbiCloseDatabase(&db), DBIERR_NONE);
    return records;
  }
  void WriteConfig(const std::string& text) { engine::testing::WriteFile(dir_.config() + "/engine.cfg", text); }

  AliasDir dir_;
};

// Forward to the end and back to the start, on tables of no, one and three
// records: both ends answer with their own status, the sequence numbers
// follow the records, and off the records there is no current one.
TEST_F(DbiRecordTest, MovesBothWaysAndStopsAtEachEnd) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    std::vector<Record> records;
    for (int i = 1; i <= n; ++i) records.push_back({Value::Int(i * 10)});
    std::string name = "Walk" + std::to_string(n) + ".db";
    MakeTable(dir_ / name, {Fld("N", FieldType::Long, 4)}, records);
    hDBIDb db = OpenDb();
    hDBICur cur = OpenTable(db, name);
    uint32_t count = 99;
    ASSERT_EQ(DbiGetRecordCount(cur, &count), DBIERR_NONE);
    EXPECT_EQ(count, static_cast<uint32_t>(n));

    // A new cursor stands before the first record.
    EXPECT_EQ(DbiGetRecord(cur, dbiNOLOCK, nullptr, nullptr), kDbiNoCurrentRecord);
    EXPECT_EQ(DbiGetPriorRecord(cur, dbiNOLOCK, nullptr, nullptr), kDbiBof);
    std::vector<int64_t> forward;
    RECProps rp{};
    DbiResult r;
    while ((r = DbiGetNextRecord(cur, dbiNOLOCK, nullptr, &rp)) == DBIERR_NONE) {
      forward.push_back(First(cur));
      RECProps here{};
      ASSERT_EQ(DbiGetRecord(cur, dbiNOLOCK, nullptr, &here), DBIERR_NONE);
      EXPECT_EQ(here.iSeqNum, rp.iSeqNum);
      EXPECT_EQ(rp.iSeqNum, forward.size());
    }
    EXPECT_EQ(r, kDbiEof);
    EXPECT_EQ(DbiGetRecord(cur, dbiNOLOCK, nullptr, nullptr), kDbiNoCurrentRecord);
    Value v = Value::Int(5);
    EXPECT_EQ(DbiGetFieldValue(cur, 1, &v), kDbiNoCurrentRecord);
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), kDbiEof);  // and stays there

    std::vector<int64_t> backward;
    while ((r = DbiGetPriorRecord(cur, dbiNOLOCK, nullptr, &rp)) == DBIERR_NONE) {
      backward.insert(backward.begin(), First(cur));
      EXPECT_EQ(rp.iSeqNum, static_cast<uint32_t>(n) - (backward.size() - 1));
    }
    EXPECT_EQ(r, kDbiBof);
    EXPECT_EQ(forward, backward);
    std::vector<int64_t> expected;
    for (const Record& rec : records) expected.push_back(rec[0].i);
    EXPECT_EQ(forward, expected);

    // From either end the neighbouring record is the first or the last.
    if (n > 0) {
      ASSERT_EQ(DbiSetToEnd(cur), DBIERR_NONE);
      ASSERT_EQ(DbiGetPriorRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
      EXPECT_EQ(First(cur), n * 10);
      ASSERT_EQ(DbiSetToBegin(cur), DBIERR_NONE);
      ASSERT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
      EXPECT_EQ(First(cur), 10);
    }
    EXPECT_EQ(DbiCloseDatabase(&db), DBIERR_NONE);
  }
}

// Insert, edit, cancel and delete through the calls on a keyed table, with
// the outcome read back, in key order, through a cursor opened afterwards.
TEST_F(DbiRecordTest, ChangesThroughTheCallsAreThereAfterReopening) {
  const std::vector<engine::FieldDef> fields = {Fld("N", FieldType::Long, 4), Fld("Name", FieldType::Alpha, 10),
                                                Fld("Due", FieldType::Date, 4), Fld("Note", FieldType::Memo, 20)};
  const Value march = Value::DateDays(engine::DaysFromCivil(2023, 3, 15));
  const std::string long_note(300, 'n');  // more than the record keeps: the rest goes to the .MB
  MakeTable(dir_ / "Keyed.db", fields,
            {{Value::Int(1), Value::Bytes("a"), Value::Null(), Value::Null()},
             {Value::Int(3), Value::Bytes("c"), Value::Null(), Value::Null()},
             {Value::Int(5), Value::Bytes("e"), Value::Null(), Value::Null()}},
            1);
  hDBIDb db = OpenDb();
  hDBICur cur = OpenTable(db, "Keyed.db");
  auto put = [&](uint16_t field, const Value& v) {
    DbiResult r = DbiPutFieldValue(cur, field, &v);
    EXPECT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
  };
  auto count = [&] {
    uint32_t n = 0;
    EXPECT_EQ(DbiGetRecordCount(cur, &n), DBIERR_NONE);
    return n;
  };

  // Changes need a record being edited or inserted.
  Value two = Value::Int(2);
  EXPECT_EQ(DbiPutFieldValue(cur, 1, &two), kDbiNotEditing);
  EXPECT_EQ(DbiPostRecord(cur), kDbiNotEditing);
  EXPECT_EQ(DbiBeginEdit(cur), kDbiNoCurrentRecord);  // before the first record
  EXPECT_EQ(DbiDeleteRecord(cur, nullptr), kDbiNoCurrentRecord);

  // A new record reads back from the insert buffer before it is posted;
  // posted, it is current, after the others until the table is written.
  ASSERT_EQ(DbiBeginInsert(cur), DBIERR_NONE);
  Value blank = Value::Int(7);
  ASSERT_EQ(DbiGetFieldValue(cur, 2, &blank), DBIERR_NONE);
  EXPECT_TRUE(blank.is_null());
  put(1, two);
  put(2, Value::Bytes("b"));
  put(3, march);
  put(4, Value::Bytes(long_note));
  Value read;
  ASSERT_EQ(DbiGetFieldValue(cur, 2, &read), DBIERR_NONE);
  EXPECT_EQ(read, Value::Bytes("b"));
  ASSERT_EQ(DbiPostRecord(cur), DBIERR_NONE);
  RECProps rp{};
  ASSERT_EQ(DbiGetRecord(cur, dbiNOLOCK, nullptr, &rp), DBIERR_NONE);
  EXPECT_EQ(rp.iSeqNum, 4u);
  EXPECT_EQ(First(cur), 2);
  EXPECT_EQ(count(), 4u);

  // A cancelled edit leaves the record as it was, and the cursor on it.
  ASSERT_EQ(DbiBeginEdit(cur), DBIERR_NONE);
  put(2, Value::Bytes("zz"));
  ASSERT_EQ(DbiCancelRecord(cur), DBIERR_NONE);
  ASSERT_EQ(DbiGetFieldValue(cur, 2, &read), DBIERR_NONE);
  EXPECT_EQ(read, Value::Bytes("b"));
  EXPECT_EQ(First(cur), 2);

  // A posted edit of the first record.
  ASSERT_EQ(DbiSetToBegin(cur), DBIERR_NONE);
  ASSERT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
  ASSERT_EQ(DbiBeginEdit(cur), DBIERR_NONE);
  put(2, Value::Bytes("A"));
  ASSERT_EQ(DbiBeginEdit(cur), DBIERR_NONE);  // already editing: the change stays
  ASSERT_EQ(DbiPostRecord(cur), DBIERR_NONE);
  EXPECT_EQ(First(cur), 1);

  // Deleting a record makes the next one current; deleting the last (a
  // new one just posted) leaves none.
  ASSERT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
  ASSERT_EQ(First(cur), 3);
  ASSERT_EQ(DbiDeleteRecord(cur, nullptr), DBIERR_NONE);
  EXPECT_EQ(First(cur), 5);
  ASSERT_EQ(DbiDeleteRecord(cur, nullptr), DBIERR_NONE);
  EXPECT_EQ(First(cur), 2);
  ASSERT_EQ(DbiBeginInsert(cur), DBIERR_NONE);
  put(1, Value::Int(8));
  ASSERT_EQ(DbiPostRecord(cur), DBIERR_NONE);
  EXPECT_EQ(First(cur), 8);
  ASSERT_EQ(DbiDeleteRecord(cur, nullptr), DBIERR_NONE);
  EXPECT_EQ(DbiGetRecord(cur, dbiNOLOCK, nullptr, nullptr), kDbiNoCurrentRecord);
  EXPECT_EQ(count(), 2u);

  // A cancelled insert adds nothing; a value the field cannot hold is
  // refused when posted, naming the field.
  ASSERT_EQ(DbiBeginInsert(cur), DBIERR_NONE);
  put(1, Value::Int(9));
  ASSERT_EQ(DbiCancelRecord(cur), DBIERR_NONE);
  EXPECT_EQ(count(), 2u);
  ASSERT_EQ(DbiBeginInsert(cur), DBIERR_NONE);
  put(1, Value::Bytes("nine"));
  DbiResult r = DbiPostRecord(cur);
  EXPECT_EQ(r, kDbiInvalidParameter);
  EXPECT_NE(DbiLastErrorMessage(r).find("\"N\""), std::string::npos) << DbiLastErrorMessage(r);
  ASSERT_EQ(DbiCancelRecord(cur), DBIERR_NONE);
  ASSERT_EQ(DbiCloseCursor(&cur), DBIERR_NONE);

  std::vector<Record> after = Reopened("Keyed.db", fields.size());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], (Record{Value::Int(1), Value::Bytes("A"), Value::Null(), Value::Null()}));
  EXPECT_EQ(after[1], (Record{Value::Int(2), Value::Bytes("b"), march, Value::Bytes(long_note)}));
}

// Handles that are stale, made up or of the wrong kind, null pointers and
// field numbers out of range: each call answers with its status and a
// message saying what was wrong, and crashes on none.
TEST_F(DbiRecordTest, BadHandlesAndPointersAreRefusedWithAMessage) {
  MakeTable(dir_ / "T.db", {Fld("N", FieldType::Long, 4)}, {{Value::Int(1)}});
  hDBIDb db = OpenDb();
  hDBICur table = OpenTable(db, "T.db");
  ASSERT_EQ(DbiGetNextRecord(table, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
  hDBICur list = nullptr;
  ASSERT_EQ(DbiOpenDatabaseList(&list), DBIERR_NONE);
  hDBICur stale = OpenTable(db, "T.db");
  hDBICur closing = stale;
  ASSERT_EQ(DbiCloseCursor(&closing), DBIERR_NONE);
  hDBIDb stale_db = OpenDb();
  hDBIDb closing_db = stale_db;
  ASSERT_EQ(DbiCloseDatabase(&closing_db), DBIERR_NONE);
  const hDBICur bogus = reinterpret_cast<hDBICur>(uintptr_t{0xDEADBEEF});

  Value v;
  uint32_t n = 0;
  char buf[64];
  DBIPATH dir;
  hDBICur out = nullptr;
  struct Case {
    const char* what;
    std::function<DbiResult()> call;
    DbiResult status;
    const char* says;  // in the message
  } cases[] = {
      {"prior on a stale cursor", [&] { return DbiGetPriorRecord(stale, dbiNOLOCK, nullptr, nullptr); },
       kDbiInvalidHandle, "handle"},
      {"current of a made-up cursor", [&] { return DbiGetRecord(bogus, dbiNOLOCK, nullptr, nullptr); },
       kDbiInvalidHandle, "handle"},
      {"count of a stale cursor", [&] { return DbiGetRecordCount(stale, &n); }, kDbiInvalidHandle, "handle"},
      {"field of a stale cursor", [&] { return DbiGetFieldValue(stale, 1, &v); }, kDbiInvalidHandle, "handle"},
      {"field of a list", [&] { return DbiGetFieldValue(list, 1, &v); }, kDbiInvalidHandle, "table cursor"},
      {"put into a list", [&] { return DbiPutFieldValue(list, 1, &v); }, kDbiInvalidHandle, "table cursor"},
      {"edit a list", [&] { return DbiBeginEdit(list); }, kDbiInvalidHandle, "table cursor"},
      {"insert into a made-up cursor", [&] { return DbiBeginInsert(bogus); }, kDbiInvalidHandle, "handle"},
      {"post a stale cursor", [&] { return DbiPostRecord(stale); }, kDbiInvalidHandle, "handle"},
      {"cancel a list", [&] { return DbiCancelRecord(list); }, kDbiInvalidHandle, "table cursor"},
      {"delete from a list", [&] { return DbiDeleteRecord(list, nullptr); }, kDbiInvalidHandle, "table cursor"},
      {"directory of a closed database", [&] { return DbiGetDirectory(stale_db, kFalse16, dir); },
       kDbiInvalidHandle, "handle"},
      {"directory of a cursor", [&] { return DbiGetDirectory(table, kFalse16, dir); }, kDbiInvalidHandle,
       "handle"},
      {"count into null", [&] { return DbiGetRecordCount(table, nullptr); }, kDbiInvalidParameter, "Null pointer"},
      {"field into null", [&] { return DbiGetFieldValue(table, 1, nullptr); }, kDbiInvalidParameter,
       "Null pointer"},
      {"put from null", [&] { return DbiPutFieldValue(table, 1, nullptr); }, kDbiInvalidParameter, "Null pointer"},
      {"directory into null", [&] { return DbiGetDirectory(db, kFalse16, nullptr); }, kDbiInvalidParameter,
       "Null pointer"},
      {"database list into null", [&] { return DbiOpenDatabaseList(nullptr); }, kDbiInvalidParameter,
       "Null pointer"},
      {"parameters of a null alias", [&] { return DbiOpenAliasParamList(nullptr, &out); }, kDbiInvalidParameter,
       "Null pointer"},
      {"parameters into null", [&] { return DbiOpenAliasParamList("Tamber4db", nullptr); }, kDbiInvalidParameter,
       "Null pointer"},
      {"field 0", [&] { return DbiGetFieldValue(table, 0, &v); }, kDbiOutOfRange, "Field number 0"},
      {"field past the last", [&] { return DbiGetFieldValue(table, 2, &v); }, kDbiOutOfRange, "Field number 2"},
      {"buffer for a table's prior record", [&] { return DbiGetPriorRecord(table, dbiNOLOCK, buf, nullptr); },
       kDbiNotImplemented, "buffer"},
      {"buffer for a table's record", [&] { return DbiGetRecord(table, dbiNOLOCK, buf, nullptr); },
       kDbiNotImplemented, "buffer"},
      {"buffer for a deleted record", [&] { return DbiDeleteRecord(table, buf); }, kDbiNotImplemented, "buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DbiResult r = c.call();
    EXPECT_EQ(r, c.status) << DbiLastErrorMessage(r);
    EXPECT_NE(DbiLastErrorMessage(r).find(c.says), std::string::npos) << DbiLastErrorMessage(r);
  }
  // None of the refusals changed the table: its record is still current.
  EXPECT_EQ(First(table), 1);
  uint32_t count = 0;
  ASSERT_EQ(DbiGetRecordCount(table, &count), DBIERR_NONE);
  EXPECT_EQ(count, 1u);
}

TEST_F(DbiRecordTest, DirectoryOfADatabase) {
  std::string long_path = "/" + std::string(DBIMAXPATHLEN, 'd');
  WriteConfig("[Tamber4db]\nPATH=" + dir_.data() + "\n[Far]\nPATH=" + long_path + "\n[Bare]\nDEFAULT DRIVER=PARADOX\n");
  struct Case {
    std::string name;
    DbiResult status;
    std::string directory;
  } cases[] = {
      {"Tamber4db", DBIERR_NONE, dir_.data()},
      {"tamber4DB", DBIERR_NONE, dir_.data()},
      {dir_.data() + "/", DBIERR_NONE, dir_.data() + "/"},  // a database named by its directory
      {"", DBIERR_NONE, ""},                                // the working directory
      {"Bare", DBIERR_NONE, ""},
      {"Far", kDbiOutOfRange, ""},                          // never cut to fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hDBIDb db = OpenDb(c.name.c_str());
    for (BOOL16 default_dir : {kFalse16, kTrue16}) {
      DBIPATH dir;
      std::memset(dir, 'x', sizeof dir);
      DbiResult r = DbiGetDirectory(db, default_dir, dir);
      EXPECT_EQ(r, c.status) << DbiLastErrorMessage(r);
      if (r == DBIERR_NONE) {
        EXPECT_EQ(std::string(dir), c.directory);
      } else {
        EXPECT_NE(DbiLastErrorMessage(r).find(c.name), std::string::npos) << DbiLastErrorMessage(r);
      }
    }
    EXPECT_EQ(DbiCloseDatabase(&db), DBIERR_NONE);
  }
}

// The aliases as lists of the session's own: one record per alias or
// parameter line in file order, walked both ways with the records copied
// out; the lists outlive every database.
TEST_F(DbiRecordTest, AliasListsFollowTheFile) {
  WriteConfig("[Tamber4db]\nPATH=" + dir_.data() + "\nDEFAULT DRIVER=PARADOX\nLANGDRIVER=\n\n[Other]\nPATH=C:\\X\n\n" +
              "[NoPath]\nENABLE BCD=TRUE\n");
  hDBIDb db = OpenDb();
  hDBICur list = nullptr;
  ASSERT_EQ(DbiOpenDatabaseList(&list), DBIERR_NONE);
  ASSERT_EQ(DbiCloseDatabase(&db), DBIERR_NONE);
  CURProps props{};
  ASSERT_EQ(DbiGetCursorProps(list, &props), DBIERR_NONE);
  EXPECT_EQ(props.iRecSize, sizeof(DBDesc));
  EXPECT_EQ(props.iRecordCount, 3u);
  hDBIObj owner = nullptr;
  EXPECT_EQ(DbiGetObjFromObj(list, objDATABASE, &owner), kDbiInvalidParameter);
  EXPECT_EQ(DbiGetObjFromObj(list, objSESSION, &owner), DBIERR_NONE);

  std::vector<std::pair<std::string, std::string>> forward, backward;
  DBDesc d{};
  while (DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr) == DBIERR_NONE) forward.emplace_back(d.szName, d.szPhyName);
  while (DbiGetPriorRecord(list, dbiNOLOCK, &d, nullptr) == DBIERR_NONE) backward.emplace_back(d.szName, d.szPhyName);
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"Tamber4db", dir_.data()}, {"Other", "C:\\X"}, {"NoPath", ""}};
  EXPECT_EQ(forward, aliases);
  EXPECT_EQ(backward, (std::vector<std::pair<std::string, std::string>>(aliases.rbegin(), aliases.rend())));
  ASSERT_EQ(DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr), DBIERR_NONE);
  std::memset(&d, 0, sizeof d);
  ASSERT_EQ(DbiGetRecord(list, dbiNOLOCK, &d, nullptr), DBIERR_NONE);
  EXPECT_STREQ(d.szName, "Tamber4db");
  hDBICur closing = list;
  ASSERT_EQ(DbiCloseCursor(&closing), DBIERR_NONE);
  EXPECT_EQ(DbiCloseCursor(&list), kDbiInvalidHandle);

  ASSERT_EQ(DbiOpenAliasParamList("TAMBER4DB", &list), DBIERR_NONE);
  std::vector<std::pair<std::string, std::string>> params;
  PARAMDesc p{};
  while (DbiGetNextRecord(list, dbiNOLOCK, &p, nullptr) == DBIERR_NONE) params.emplace_back(p.szName, p.szValue);
  EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{
                        {"PATH", dir_.data()}, {"DEFAULT DRIVER", "PARADOX"}, {"LANGDRIVER", ""}}));
  EXPECT_EQ(DbiCloseCursor(&list), DBIERR_NONE);

  list = reinterpret_cast<hDBICur>(uintptr_t{1});
  DbiResult r = DbiOpenAliasParamList("Nowhere", &list);
  EXPECT_EQ(r, kDbiUnknownDatabase);
  EXPECT_EQ(list, nullptr);
  EXPECT_NE(DbiLastErrorMessage(r).find("Nowhere"), std::string::npos) << DbiLastErrorMessage(r);

  // Without a config file there are no aliases.
  std::filesystem::remove(dir_.config() + "/engine.cfg");
  ASSERT_EQ(DbiOpenDatabaseList(&list), DBIERR_NONE);
  EXPECT_EQ(DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr), kDbiEof);
  EXPECT_EQ(DbiCloseCursor(&list), DBIERR_NONE);
}

// A name or value too long for its field fails the list, naming the alias,
// instead of coming out cut.
TEST_F(DbiRecordTest, AliasTextsThatDoNotFitAreRefused) {
  const std::string long_name(DBIMAXNAMELEN + 1, 'A');
  const std::string long_value(DBIMAXPATHLEN + 1, 'v');
  struct Case {
    std::string cfg;
    bool database_list_fails;
    bool params_fail;
  } cases[] = {
      {"[Tamber4db]\nPATH=/d\n[" + long_name + "]\nPATH=/e\n", true, false},
      {"[Tamber4db]\nPATH=" + long_value + "\n", true, true},
      {"[Tamber4db]\nPATH=/d\n" + long_name + "=1\n", false, true},
      {"[Tamber4db]\nPATH=/d\nNOTE=" + long_value + "\n", false, true},
      {"[" + std::string(DBIMAXNAMELEN, 'B') + "]\nPATH=/" + std::string(DBIMAXPATHLEN - 1, 'p') + "\n"
       "[Tamber4db]\n" + std::string(DBIMAXNAMELEN, 'K') + "=" + std::string(DBIMAXPATHLEN, 'w') + "\n",
       false, false},  // exactly full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg.substr(0, 40));
    WriteConfig(c.cfg);
    hDBICur list = nullptr;
    DbiResult r = DbiOpenDatabaseList(&list);
    EXPECT_EQ(r, c.database_list_fails ? kDbiOutOfRange : DBIERR_NONE) << DbiLastErrorMessage(r);
    EXPECT_EQ(list == nullptr, c.database_list_fails);
    if (list != nullptr) {
      EXPECT_EQ(DbiCloseCursor(&list), DBIERR_NONE);
    }
    r = DbiOpenAliasParamList("Tamber4db", &list);
    EXPECT_EQ(r, c.params_fail ? kDbiOutOfRange : DBIERR_NONE) << DbiLastErrorMessage(r);
    if (r != DBIERR_NONE) {
      EXPECT_NE(DbiLastErrorMessage(r).find("Tamber4db"), std::string::npos) << DbiLastErrorMessage(r);
    }
    EXPECT_EQ(list == nullptr, c.params_fail);
    if (list != nullptr) {
      EXPECT_EQ(DbiCloseCursor(&list), DBIERR_NONE);
    }
  }
}

}  // namespace
}  // namespace vexo::dbi

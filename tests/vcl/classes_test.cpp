#include "vcl/classes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "vcl/sysutils.h"

namespace vexo::vcl {
namespace {

// A component that notes its destruction.
class Probe : public TComponent {
 public:
  Probe(TComponent* owner, std::string tag, std::vector<std::string>& log)
      : TComponent(owner), tag_(std::move(tag)), log_(log) {}
  ~Probe() override { log_.push_back(tag_); }
  std::string ClassName() const override { return "TProbe"; }

 private:
  std::string tag_;
  std::vector<std::string>& log_;
};

TEST(ComponentTest, OwnerFreesOwnedLastInsertedFirst) {
  std::vector<std::string> log;
  {
    Probe owner(nullptr, "owner", log);
    auto* a = new Probe(&owner, "a", log);
    new Probe(&owner, "b", log);
    new Probe(a, "a.child", log);  // freed with a
    new Probe(&owner, "c", log);
    ASSERT_EQ(owner.ComponentCount(), 3);
    EXPECT_EQ(a->Owner(), &owner);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "c", "b", "a", "a.child"}));
}

TEST(ComponentTest, ComponentFreedFirstLeavesItsOwner) {
  std::vector<std::string> log;
  {
    Probe owner(nullptr, "owner", log);
    auto* a = new Probe(&owner, "a", log);
    auto* b = new Probe(&owner, "b", log);
    delete a;
    ASSERT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(owner.Components(0), b);
  }
  // "a" is not freed a second time by its former owner.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "owner", "b"}));
}

TEST(ComponentTest, NamesAreUniqueUnderOneOwnerAndFoundIgnoringCase) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  a->SetName("bbProceed");
  auto* b = new TComponent(&owner);
  EXPECT_EQ(owner.FindComponent("BBPROCEED"), a);
  EXPECT_EQ(owner.FindComponent("missing"), nullptr);
  EXPECT_THROW(b->SetName("BBProceed"), EComponentError);
  a->SetName("bbProceed");  // its own name again is fine
  TComponent other(nullptr);
  TComponent c(&other);
  c.SetName("bbProceed");  // another owner's namespace
  EXPECT_EQ(other.FindComponent("bbproceed"), &c);
}

TEST(PersistentTest, AssignBetweenUnrelatedClassesRaisesThePlatformsError) {
  TComponent component(nullptr);
  TStringList list;
  struct Case {
    TPersistent* dest;
    const TPersistent* source;
    const char* message;
  } cases[] = {
      {&list, &component, "Cannot assign a TComponent to a TStringList"},
      {&component, &list, "Cannot assign a TStringList to a TComponent"},
      {&list, nullptr, "Cannot assign a nil to a TStringList"},
  };
  for (const auto& c : cases) {
    try {
      c.dest->Assign(c.source);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(PersistentTest, StringListAssignCopiesTheLinesIntoTheTargetsOrder) {
  TStringList source;
  source.Add("b");
  source.Add("A");
  source.Add("b");
  TStringList sorted;
  sorted.SetSorted(true);
  sorted.Add("old");
  sorted.Assign(&source);
  ASSERT_EQ(sorted.Count(), 2);  // the duplicate "b" is dropped
  EXPECT_EQ(sorted[0], "A");
  EXPECT_EQ(sorted[1], "b");
}

std::vector<std::string> Lines(const TStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

TEST(StringListTest, SortedListOrdersWithoutCaseAndHandlesDuplicatesByItsSetting) {
  struct Case {
    TDuplicates duplicates;
    std::vector<std::string> expected;
  } cases[] = {
      {TDuplicates::dupIgnore, {"apple", "Banana", "cherry", "Zeta"}},
      {TDuplicates::dupAccept, {"apple", "APPLE", "Banana", "banana", "cherry", "Zeta"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(c.duplicates);
    for (const char* s : {"cherry", "apple", "Zeta", "Banana", "APPLE", "banana"}) list.Add(s);
    EXPECT_EQ(Lines(list), c.expected);
    EXPECT_EQ(list.IndexOf("CHERRY"), static_cast<int>(c.expected.size()) - 2);
    EXPECT_EQ(list.IndexOf("date"), -1);
  }
}

TEST(StringListTest, IgnoredDuplicateReturnsTheIndexOfTheStringThere) {
  TStringList list;
  list.SetSorted(true);
  list.Add("Orders.DB");
  list.Add("Customer.DB");
  EXPECT_EQ(list.Add("ORDERS.db"), 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1], "Orders.DB");  // the first spelling stays
}

TEST(StringListTest, DuplicateInADupErrorListRaisesAndLeavesTheList) {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupError);
  list.Add("System.db");
  EXPECT_THROW(list.Add("SYSTEM.DB"), EStringListError);
  EXPECT_EQ(list.Count(), 1);
}

TEST(StringListTest, AccentedLettersFoldLikeTheirCapitals) {
  TStringList list;
  list.SetSorted(true);
  list.Add("\xC9" "COLE");    // ÉCOLE
  list.Add("\xE9" "cole");    // école: the same word, dropped
  list.Add("\x8A" "KODA");    // ŠKODA
  list.Add("\x9A" "koda");    // škoda
  EXPECT_EQ(list.Count(), 2);
  EXPECT_GE(list.IndexOf("\xE9" "COLE"), 0);
}

TEST(StringListTest, SortedListFollowsTheUsersCollation) {
  // Accented letters sort with their base letter in a real locale; in the C
  // locale the fall-back puts them after "z".
  const char* old = std::setlocale(LC_COLLATE, nullptr);
  std::string saved = old ? old : "C";
  if (!std::setlocale(LC_COLLATE, "en_US.UTF-8") && !std::setlocale(LC_COLLATE, "pt_BR.UTF-8")) {
    GTEST_SKIP() << "no collating locale installed";
  }
  TStringList list;
  list.SetSorted(true);
  for (const char* s : {"faca", "\xE9" "poca", "zebra", "Eco"}) list.Add(s);  // época
  std::setlocale(LC_COLLATE, saved.c_str());
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"Eco", "\xE9" "poca", "faca", "zebra"}));
}

TEST(StringListTest, InsertAndSetOnASortedListAreRefused) {
  TStringList list;
  list.Add("b");
  list.SetSorted(true);
  EXPECT_THROW(list.Insert(0, "a"), EStringListError);
  EXPECT_THROW(list.SetStrings(0, "a"), EStringListError);
  EXPECT_THROW(list.Strings(1), EStringListError);
  EXPECT_THROW(list.Delete(-1), EStringListError);
}

TEST(StringListTest, ValuesReadAndWriteNameValueLines) {
  TStringList params;
  params.SetText("SERVER NAME=\r\nPATH=c:\\tamber\\data\r\nDEFAULT DRIVER=PARADOX\r\nnot a pair\r\n");
  EXPECT_EQ(params.Values("path"), "c:\\tamber\\data");
  EXPECT_EQ(params.Values("SERVER NAME"), "");
  EXPECT_EQ(params.Values("missing"), "");
  EXPECT_EQ(params.Names(3), "");
  EXPECT_EQ(params.IndexOfName("Default Driver"), 2);

  params.SetValues("Path", "d:\\data");
  EXPECT_EQ(params[1], "Path=d:\\data");
  params.SetValues("ENABLE BCD", "FALSE");
  EXPECT_EQ(params[params.Count() - 1], "ENABLE BCD=FALSE");
  params.SetValues("path", "");
  EXPECT_EQ(params.IndexOfName("PATH"), -1);
  EXPECT_EQ(params.Count(), 4);
}

TEST(StringListTest, TextSplitsAtEveryKindOfLineBreakAndJoinsWithCrLf) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\ntwo\rthree", {"one", "two", "three"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.SetText(c.text);
    EXPECT_EQ(Lines(list), c.lines) << c.text;
  }
  TStringList list;
  list.Add("a ");
  list.Add("b");
  EXPECT_EQ(list.Text(), "a \r\nb\r\n");
}

TEST(StringListTest, EveryChangeIsReported) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&] { ++changes; };
  list.Add("x");
  list.SetText("a\nb");
  list.Delete(0);
  list.Clear();
  list.Clear();  // already empty: nothing changes
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace vexo::vcl

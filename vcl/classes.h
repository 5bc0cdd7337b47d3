// Objects, persistent objects, components with owners, and string lists.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::vcl {

class TObject {
 public:
  virtual ~TObject() = default;
  // The class's own name ("TStringList"), used in messages.
  virtual std::string ClassName() const { return "TObject"; }
};

// An object whose state can be copied from another through Assign.
class TPersistent : public TObject {
 public:
  std::string ClassName() const override { return "TPersistent"; }
  // Copies `source` into this object. Classes that know how override it;
  // otherwise the source is asked (AssignTo), and when neither knows, it
  // raises EConvertError "Cannot assign a <source class> to a <this class>".
  virtual void Assign(const TPersistent* source);

 protected:
  // Copies this object into `dest`; the default cannot and raises.
  virtual void AssignTo(TPersistent* dest) const;
  [[noreturn]] void AssignError(const TPersistent* source) const;
};

// A component has a name and an owner. The owner frees the components it
// owns when it is freed, the last one inserted first; a component freed
// before its owner leaves the owner's list. Components are created with new
// and freed with delete (or left to their owner); they are not copied.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // Raises EComponentError when another component of the same owner
  // already has the name (letter case not counted).
  void SetName(const std::string& name);

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const;
  // The owned component of that name (letter case not counted), or nullptr.
  TComponent* FindComponent(std::string_view name) const;

 private:
  void Insert(TComponent* component);
  void Remove(TComponent* component);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

// A list of Windows-1252 strings. Unless sorted, strings keep the order they
// were added in. Sorted, the list keeps the user's collation order with
// letter case not counted (AnsiCompareText), and Duplicates says what adding
// a string equal to one already there does (letter case not counted):
// dupIgnore drops it, dupAccept adds it, dupError raises. Lookups ignore
// letter case. Out-of-range indexes raise EStringListError.
class TStringList : public TPersistent {
 public:
  TStringList() = default;
  TStringList(const TStringList& other) : TPersistent(), items_(other.items_),
      sorted_(other.sorted_), duplicates_(other.duplicates_) {}
  TStringList& operator=(const TStringList& other);

  std::string ClassName() const override { return "TStringList"; }
  // Takes the strings of another string list (keeping this list's sorting).
  void Assign(const TPersistent* source) override;

  // Adds a string and returns its index (for a dropped duplicate, the index
  // of the string already there).
  int Add(const std::string& s);
  void AddStrings(const TStringList& strings);
  // Raises EStringListError on a sorted list.
  void Insert(int index, const std::string& s);
  void Delete(int index);
  void Clear();

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  // Raises EStringListError on a sorted list.
  void SetStrings(int index, const std::string& s);
  // Index of the string (letter case not counted), or -1.
  int IndexOf(std::string_view s) const;
  // Sorted lists only: finds s by binary search; `index` is where it is or
  // where it would go.
  bool Find(std::string_view s, int& index) const;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  // NAME=VALUE lines. Names(i) is the part of line i before its first "=",
  // empty when it has none.
  std::string Names(int index) const;
  // Index of the first line whose name is `name` (letter case not counted), or -1.
  int IndexOfName(std::string_view name) const;
  // The value after "NAME=", empty when no line has that name.
  std::string Values(std::string_view name) const;
  // Replaces the value of the line named `name`, adds "NAME=VALUE" when
  // there is none; an empty value deletes the line.
  void SetValues(std::string_view name, const std::string& value);

  // The lines, each followed by CR LF.
  std::string Text() const;
  // Replaces the lines: text split at CR LF, CR or LF; a line break at the
  // end starts no extra line.
  void SetText(std::string_view text);

  // Called after every change to the list.
  std::function<void()> OnChange;

 private:
  void Changed() { if (OnChange) OnChange(); }
  void CheckIndex(int index) const;
  void Sort();

  std::vector<std::string> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
};

}  // namespace vexo::vcl

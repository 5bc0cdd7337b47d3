#include "vcl/classes.h"

#include <algorithm>

#include "vcl/sysutils.h"

namespace vexo::vcl {

// TPersistent

void TPersistent::Assign(const TPersistent* source) {
  if (source == nullptr) AssignError(nullptr);
  source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* dest) const { dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* source) const {
  std::string from = source ? source->ClassName() : "nil";
  throw EConvertError("Cannot assign a " + from + " to a " + ClassName());
}

// TComponent

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->Insert(this);
}

TComponent::~TComponent() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    Remove(last);
    delete last;
  }
  if (owner_) owner_->Remove(this);
}

void TComponent::SetName(const std::string& name) {
  if (owner_ && !name.empty()) {
    TComponent* other = owner_->FindComponent(name);
    if (other && other != this) {
      throw EComponentError("A component named " + name + " already exists");
    }
  }
  name_ = name;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) {
    throw EComponentError("Component index out of bounds (" + std::to_string(index) + ")");
  }
  return components_[index];
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_) {
    if (AnsiSameText(c->name_, name)) return c;
  }
  return nullptr;
}

void TComponent::Insert(TComponent* component) {
  components_.push_back(component);
  component->owner_ = this;
}

void TComponent::Remove(TComponent* component) {
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end()) components_.erase(it);
  component->owner_ = nullptr;
}

// TStringList

TStringList& TStringList::operator=(const TStringList& other) {
  if (this != &other) Assign(&other);
  return *this;
}

void TStringList::Assign(const TPersistent* source) {
  if (auto list = dynamic_cast<const TStringList*>(source)) {
    if (list == this) return;
    std::vector<std::string> copy = list->items_;
    items_.clear();
    for (auto& s : copy) {
      if (sorted_) {
        Add(s);
      } else {
        items_.push_back(std::move(s));
      }
    }
    Changed();
    return;
  }
  TPersistent::Assign(source);
}

int TStringList::Add(const std::string& s) {
  int index = Count();
  if (sorted_) {
    if (Find(s, index)) {
      switch (duplicates_) {
        case TDuplicates::dupIgnore: return index;
        case TDuplicates::dupError: throw EStringListError("String list does not allow duplicates");
        case TDuplicates::dupAccept:
          // After the equal strings already there, in the order added.
          while (index < Count() && AnsiCompareText(items_[index], s) == 0) ++index;
          break;
      }
    }
  }
  items_.insert(items_.begin() + index, s);
  Changed();
  return index;
}

void TStringList::AddStrings(const TStringList& strings) {
  std::vector<std::string> copy = strings.items_;  // the source may be this list
  for (const auto& s : copy) Add(s);
}

void TStringList::Insert(int index, const std::string& s) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  if (index < 0 || index > Count()) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  items_.insert(items_.begin() + index, s);
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
  Changed();
}

void TStringList::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[index];
}

void TStringList::SetStrings(int index, const std::string& s) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  CheckIndex(index);
  items_[index] = s;
  Changed();
}

int TStringList::IndexOf(std::string_view s) const {
  if (sorted_) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (AnsiSameText(items_[i], s)) return i;
  }
  return -1;
}

bool TStringList::Find(std::string_view s, int& index) const {
  // Lower bound, so that among equal strings the first is found.
  int lo = 0, hi = Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (AnsiCompareText(items_[mid], s) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  index = lo;
  return lo < Count() && AnsiCompareText(items_[lo], s) == 0;
}

void TStringList::SetSorted(bool sorted) {
  if (sorted_ == sorted) return;
  sorted_ = sorted;
  if (sorted_) Sort();
}

void TStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const std::string& a, const std::string& b) { return AnsiCompareText(a, b) < 0; });
  Changed();
}

std::string TStringList::Names(int index) const {
  const std::string& line = Strings(index);
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    size_t eq = items_[i].find('=');
    if (eq != std::string::npos && AnsiSameText(std::string_view(items_[i]).substr(0, eq), name)) {
      return i;
    }
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : items_[i].substr(items_[i].find('=') + 1);
}

void TStringList::SetValues(std::string_view name, const std::string& value) {
  int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(name) + "=" + value;
  if (i < 0) {
    Add(line);
  } else if (sorted_) {
    // A sorted list keeps its order: take the line out and add it anew.
    items_.erase(items_.begin() + i);
    Add(line);
  } else {
    SetStrings(i, line);
  }
}

std::string TStringList::Text() const {
  std::string text;
  for (const auto& s : items_) {
    text += s;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(std::string_view text) {
  items_.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(i, end - i));
    if (sorted_) {
      int at;
      if (!Find(line, at) || duplicates_ == TDuplicates::dupAccept) {
        items_.insert(items_.begin() + at, std::move(line));
      } else if (duplicates_ == TDuplicates::dupError) {
        Changed();
        throw EStringListError("String list does not allow duplicates");
      }
    } else {
      items_.push_back(std::move(line));
    }
    i = end;
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  Changed();
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
}

}  // namespace vexo::vcl

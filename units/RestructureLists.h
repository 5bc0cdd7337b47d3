// The restructure component's hand-managed lists: arrays in the engine's own
// record layouts, grown and freed by hand so that they can be handed over.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "units/Restructure.h"

namespace vexo::units::internal {

// The description's arrays live in the engine's own layouts, zero-filled
// when they grow, so they can be handed over as they are.
template <class T>
T* AllocZero(int32_t count) {
  if (count <= 0) return nullptr;
  void* p = std::calloc(static_cast<size_t>(count), sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// Room for one more entry, zero-filled; the count is the caller's to raise.
template <class T>
void GrowByOne(T*& items, int32_t count) {
  void* p = std::realloc(items, (static_cast<size_t>(count) + 1) * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  items = static_cast<T*>(p);
  std::memset(static_cast<void*>(items + count), 0, sizeof(T));
}

template <class Rec>
void FreeList(TDescList<Rec>& list) {
  std::free(list.Items);
  std::free(list.Ops);
  list.Items = nullptr;
  list.Ops = nullptr;
}

template <class Rec>
void AllocList(TDescList<Rec>& list, int32_t count) {
  FreeList(list);
  list.Count = count;
  list.Items = AllocZero<Rec>(count);
  list.Ops = AllocZero<dbi::CROpType>(count);  // all crNOOP
}

template <class Rec>
void Append(TDescList<Rec>& list, const Rec& rec, dbi::CROpType op) {
  GrowByOne(list.Items, list.Count);
  GrowByOne(list.Ops, list.Count);
  list.Items[list.Count] = rec;
  list.Ops[list.Count] = op;
  ++list.Count;
}

}  // namespace vexo::units::internal

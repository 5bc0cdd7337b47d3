// Secondary indexes: each .X sorted from the table's records and its .Y
// over the .X's blocks; several indexes built from one read of the table.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "engine/format/text_form.h"
#include "engine/index/build_internal.h"
#include "engine/index/record_sort.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace vexo::engine {

namespace build_impl {

// The .X and .Y of the secondary index `sec` (shaped `s`) of `n` records,
// which `sorted` hands to the function it is given in index order.
void WriteSecondaryFiles(const Image& img, size_t n, const Secondary& sec, const XShape& s,
                         const std::function<void(const std::function<void(const char*)>&)>& sorted,
                         std::vector<std::pair<std::string, std::string>>* files) {
  const TableInfo& info = img.info();
  const IndexDef& def = sec.def;
  const size_t bs = static_cast<size_t>(info.block_size_kb) * 1024;
  const size_t capacity = (bs - kBlockHeader) / s.rs;
  if (capacity == 0) {
    throw EngineError(Status::InvalidParameter, sec.x_path, "index records do not fit in the table's blocks");
  }
  const std::vector<uint16_t> counts = FullBlockCounts(n, capacity, sec.x_path);

  px::SecondaryHeaderSpec hs;
  hs.file_type = sec.composite ? (def.maintained ? px::kCompositeXMaintained : px::kCompositeX)
                               : (def.maintained ? px::kSecondaryXMaintained : px::kSecondaryX);
  hs.version = info.file_version;
  hs.sort_id = info.sort_order_id;
  hs.code_page = info.code_page;
  hs.block_size_kb = info.block_size_kb;
  hs.fields = s.fields;
  hs.field_numbers = s.numbers;
  hs.index_field = static_cast<uint8_t>(def.fields.front());
  hs.flags = static_cast<uint8_t>((def.case_insensitive ? px::kFlagCaseInsensitive : 0) |
                                  (def.descending ? px::kFlagDescending : 0));
  hs.table_name = TableFiles(img.path).RecordedName(sec.x_ext);
  hs.sort_order = info.sort_order;
  hs.index_name = def.name;
  hs.record_count = static_cast<uint32_t>(n);
  hs.blocks = static_cast<uint16_t>(counts.size());
  hs.key = img.header.key;
  std::string x = px::BuildSecondaryHeader(hs, sec.x_path);
  x.reserve(x.size() + counts.size() * bs);
  BlockWriter blocks(&x, bs, s.rs, hs.key);

  // The sorted records go straight into the .X's blocks, each block sealed
  // once full; the first key of each block is kept for the .Y.
  std::vector<IndexEntry> leaves;
  leaves.reserve(counts.size());
  std::string previous;
  size_t k = 0, in_block = 0;
  char* b = nullptr;
  sorted([&](const char* r) {
    if (def.unique && !previous.empty() && s.key_order.Compare(previous.data(), r, s.index_parts) == 0) {
      std::vector<FieldDef> kf(s.fields.begin(), s.fields.begin() + static_cast<long>(s.index_parts));
      throw EngineError(Status::KeyViolation, img.path,
                        "index \"" + def.name + "\" is unique but two records have the key " + DescribeKey(kf, r));
    }
    if (def.unique) previous.assign(r, s.rs);
    if (in_block == 0) {
      b = blocks.Next();
      IndexEntry e;
      e.key.assign(r, s.key_size);
      e.block = static_cast<uint16_t>(k + 1);
      e.count = counts[k];
      leaves.push_back(std::move(e));
    }
    std::memcpy(b + kBlockHeader + in_block * s.rs, r, s.rs);
    if (++in_block == counts[k]) {
      blocks.SealInOrder(k, counts.size(), counts[k]);
      ++k;
      in_block = 0;
    }
  });

  px::IndexFileSpec ys;
  ys.file_type = sec.composite ? px::kCompositeY : px::kSecondaryY;
  ys.version = info.file_version;
  ys.sort_id = info.sort_order_id;
  ys.key_fields.assign(s.fields.begin(), s.fields.end() - 1);
  ys.table_name = TableFiles(img.path).RecordedName(sec.y_ext);
  ys.block_size = px::IndexBlockSize(px::IndexEntrySize(s.key_size));
  ys.key = img.header.key;
  std::string y = px::BuildIndexFile(ys, leaves, sec.y_path);
  files->emplace_back(sec.x_path, std::move(x));
  files->emplace_back(sec.y_path, std::move(y));
}

// The record of the secondary index `def` (shaped `s`) for table record
// `r`, which goes at position `p` of `layout`, written at `x`; the text of
// a case-insensitive index upper-cased, as Paradox stores it.
void MakeSecondaryRecord(const Image& img, const Layout& layout, const IndexDef& def, int nk, const XShape& s,
                         uint32_t p, const char* r, char* x) {
  std::memset(x, 0, s.rs);
  size_t at = 0;
  for (int f : def.fields) {
    const size_t len = img.field_bytes(f - 1);
    std::memcpy(x + at, r + img.offsets[f - 1], len);
    at += len;
  }
  s.key_order.RaiseCase(x);
  if (nk > 0) {
    const size_t len = img.offsets[nk - 1] + img.field_bytes(nk - 1);
    std::memcpy(x + at, r, len);
    at += len;
    px::PutShort(x + at, layout.block[p]);
  } else {
    px::PutLong(x + at, static_cast<uint32_t>(p + 1));
    px::PutShort(x + at + 4, layout.block[p]);
    px::PutShort(x + at + 6, static_cast<uint16_t>(layout.slot[p] * img.rs));
  }
}

}  // namespace build_impl

using namespace build_impl;

void BuildSecondaryFiles(const Options& options, const Image& img, const Layout& layout, int nk, const Secondary& sec,
                         std::vector<std::pair<std::string, std::string>>* files) {
  const XShape s = ShapeFor(img, sec.def, nk);
  WriteSecondaryFiles(img, layout.order.size(), sec, s, [&](const std::function<void(const char*)>& take) {
    SortSecondaryRecords(options, img, layout, sec.def, nk, s, take);
  }, files);
}

namespace {

// The sorts of several secondary indexes of one table, fed from one read of
// its records: one sorter per index, the sort buffer shared among them, one
// sorter per thread sorting at a time, here and when they finish.
struct SecondarySorts {
  SecondarySorts(const Options& options, const Image& img, const Layout& layout, int nk,
                 const std::vector<Secondary>& secs)
      : img(img), layout(layout), nk(nk), secs(secs), n(layout.order.size()),
        threads(std::max<size_t>(1, std::min<size_t>(platform::ProcessorCount(), secs.size()))),
        sorters(secs.size()) {
    // One lease for them all, shared out as each sorter's records need.
    std::vector<size_t> needs;
    size_t need = 0;
    for (size_t i = 0; i < secs.size(); ++i) {
      shapes.push_back(ShapeFor(img, secs[i].def, nk));
      need += needs.emplace_back(SortNeed(shapes.back().rs, n));
    }
    const SortBuffer all = SortBufferFor(img.path, options, need);
    for (size_t i = 0; i < secs.size(); ++i) {
      SortBuffer share = all;
      share.bytes = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(all.bytes) * needs[i] / need));
      sorters[i].emplace(shapes[i].key_order, shapes[i].rs, static_cast<uint32_t>(n), share, secs.size(), threads);
    }
  }
  const Image& img;
  const Layout& layout;
  int nk;
  const std::vector<Secondary>& secs;
  size_t n;
  size_t threads;
  std::vector<XShape> shapes;
  std::vector<std::optional<RecordSorter>> sorters;
};

// The table's records read in batches of two buffers by turns: one being
// read while the other goes to the sorters.
struct RecordBatches {
  RecordBatches(SecondarySorts& sorts, const SecondaryBuildHooks& hooks)
      : sorts(sorts), hooks(hooks), img(sorts.img), stream(img.held() ? nullptr : img.open_records()),
        batch(std::max<size_t>(1, (size_t{1} << 21) / img.rs)) {
    for (int b = 0; b < 2; ++b) {
      held[b].assign(stream ? batch * img.rs : 0, '\0');
      records[b].resize(std::min(batch, sorts.n));
    }
  }
  // Reads `count` records from position `from` into buffer `b`.
  void Read(int b, size_t from, size_t count) {
    const Layout& layout = sorts.layout;
    for (size_t k = 0; k < count; ++k) {
      const size_t p = from + k;
      if (stream && layout.order[p] != p) {
        throw EngineError(Status::InvalidParameter, img.path, "records read from the file are indexed only in its order");
      }
      const char* r = stream ? stream->Next() : img.rec(layout.order[p]);
      if (!r) throw EngineError(Status::Corrupt, img.path, "the table changed while it was read");
      if (stream) {
        std::memcpy(held[b].data() + k * img.rs, r, img.rs);
        r = held[b].data() + k * img.rs;
      }
      records[b][k] = r;
      if (hooks.each) hooks.each(static_cast<uint32_t>(p), r);
    }
  }
  // Hands buffer `b` (`count` records from `from`) to the sorters of
  // thread `t` of `of`.
  void Sort(int b, size_t from, size_t count, size_t t, size_t of) {
    for (size_t i = t; i < sorts.secs.size(); i += of) {
      for (size_t k = 0; k < count; ++k) {
        MakeSecondaryRecord(img, sorts.layout, sorts.secs[i].def, sorts.nk, sorts.shapes[i],
                            static_cast<uint32_t>(from + k), records[b][k], sorts.sorters[i]->Next());
      }
    }
  }
  void SortOnThreads(int b, size_t from, size_t count) {
    const size_t threads = sorts.threads;
    platform::RunOnThreads(threads, [&](size_t t) { Sort(b, from, count, t, threads); });
  }
  SecondarySorts& sorts;
  const SecondaryBuildHooks& hooks;
  const Image& img;
  std::unique_ptr<RecordStream> stream;
  const size_t batch;
  std::string held[2];
  std::vector<const char*> records[2];
};

// Feeds every record of the table to the sorts. A fault in reading the
// table is every index's: it is thrown as it is. The next batch is read
// while the last one goes to the sorters, shared out among the threads.
void FeedSorts(SecondarySorts& sorts, const SecondaryBuildHooks& hooks) {
  RecordBatches batches(sorts, hooks);
  const size_t n = sorts.n, batch = batches.batch;
  if (n > 0) batches.Read(0, 0, std::min(batch, n));
  for (size_t from = 0, b = 0; from < n; from += batch, b ^= 1) {
    const size_t count = std::min(batch, n - from);
    const size_t next = from + count;
    // Without a thread to spare, this batch is sorted before the next is read.
    platform::ThreadGroup sorting;
    if (next < n) {
      sorting.Start(1, [&, b, from, count](size_t) { batches.SortOnThreads(static_cast<int>(b), from, count); });
    }
    if (sorting.size() > 0) {
      std::exception_ptr fault;
      try {
        batches.Read(static_cast<int>(b ^ 1), next, std::min(batch, n - next));
      } catch (...) {
        fault = std::current_exception();
      }
      // As on one thread: this batch's fault before the next one's.
      if (std::exception_ptr sort_fault = sorting.Join()) std::rethrow_exception(sort_fault);
      if (fault) std::rethrow_exception(fault);
    } else {
      batches.SortOnThreads(static_cast<int>(b), from, count);
      if (next < n) batches.Read(static_cast<int>(b ^ 1), next, std::min(batch, n - next));
    }
  }
  // Records that check the key order are all of the file's, as a pass
  // over the whole table would see them.
  if (hooks.each && batches.stream && batches.stream->Next()) {
    throw EngineError(Status::Corrupt, sorts.img.path, "the table changed while it was read");
  }
}

// The indexes' sorts finished and laid out side by side, one per
// processor, into `out`; each keeps its own result, so the order they
// finish in shows nowhere. With hooks that take the outcomes, this thread
// hands each index on in order as soon as it and those before it are made,
// while the others are still being made.
void FinishSorts(SecondarySorts& sorts, const SecondaryBuildHooks& hooks, std::vector<SecondaryOutcome>* out) {
  const std::vector<Secondary>& secs = sorts.secs;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> ready(secs.size(), 0);
  auto work = [&] {
    for (size_t i; (i = next++) < secs.size();) {
      if (!stop) {
        try {
          WriteSecondaryFiles(sorts.img, sorts.n, secs[i], sorts.shapes[i], [&](const std::function<void(const char*)>& take) {
            sorts.sorters[i]->Finish(take);
          }, &(*out)[i].files);
        } catch (...) {
          (*out)[i].error = std::current_exception();
        }
      }
      sorts.sorters[i].reset();
      std::lock_guard<std::mutex> hold(mutex);
      ready[i] = 1;
      changed.notify_all();
    }
  };
  if (!hooks.read && !hooks.built) {
    platform::RunOnThreads(sorts.threads, [&](size_t) { work(); });
    return;
  }
  platform::ThreadGroup makers;
  if (makers.Start(sorts.threads, [&](size_t) { work(); }) == 0) work();
  std::exception_ptr thrown;
  try {
    bool go = !hooks.read || hooks.read();
    for (size_t i = 0; go && i < secs.size(); ++i) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return ready[i] != 0; });
      }
      go = !hooks.built || hooks.built(i, (*out)[i]);
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  stop = true;
  const std::exception_ptr made = makers.Join();
  if (thrown) std::rethrow_exception(thrown);
  if (made) std::rethrow_exception(made);
}

}  // namespace

std::vector<SecondaryOutcome> BuildSecondaryFilesApart(const Options& options, const Image& img, const Layout& layout,
                                                       int nk, const std::vector<Secondary>& secs,
                                                       const SecondaryBuildHooks& hooks) {
  std::vector<SecondaryOutcome> out(secs.size());
  if (secs.size() < 2 && !hooks.each && !hooks.read && !hooks.built) {
    for (size_t i = 0; i < secs.size(); ++i) {
      try {
        BuildSecondaryFiles(options, img, layout, nk, secs[i], &out[i].files);
      } catch (...) {
        out[i].error = std::current_exception();
      }
    }
    return out;
  }
  SecondarySorts sorts(options, img, layout, nk, secs);
  FeedSorts(sorts, hooks);
  FinishSorts(sorts, hooks, &out);
  return out;
}

void BuildSecondaryFilesTogether(const Options& options, const Image& img, const Layout& layout, int nk,
                                 const std::vector<Secondary>& secs,
                                 std::vector<std::pair<std::string, std::string>>* files,
                                 const FileSink& ahead) {
  if (ahead) {
    if (secs.empty()) return;
    std::exception_ptr first;
    SecondaryBuildHooks hooks;
    hooks.built = [&](size_t, SecondaryOutcome& b) {
      if (b.error) {
        first = b.error;
        return false;
      }
      for (auto& f : b.files) ahead(std::move(f.first), std::move(f.second));
      b.files = FileContents();
      return true;
    };
    BuildSecondaryFilesApart(options, img, layout, nk, secs, hooks);
    if (first) std::rethrow_exception(first);
    return;
  }
  std::vector<SecondaryOutcome> built = BuildSecondaryFilesApart(options, img, layout, nk, secs);
  for (auto& b : built) {
    if (b.error) std::rethrow_exception(b.error);
    for (auto& f : b.files) files->push_back(std::move(f));
  }
}

XShape ShapeFor(const Image& img, const IndexDef& def, int nk) {
  XShape s;
  const TableInfo& info = img.info();
  s.key_order.order = &OrderOf(info);
  for (size_t k = 0; k < def.fields.size(); ++k) {
    const int f = def.fields[k];
    s.fields.push_back(info.fields[f - 1]);
    s.numbers.push_back(static_cast<uint16_t>(f | (def.FieldDescending(k) ? px::kFieldDescending : 0)));
  }
  s.index_parts = def.fields.size();
  if (nk > 0) {
    for (int i = 0; i < nk; ++i) s.fields.push_back(info.fields[i]);
  } else {
    FieldDef tup;
    tup.name = kTupNo;
    tup.type = FieldType::Long;
    tup.size = 4;
    s.fields.push_back(tup);
  }
  FieldDef blk;
  blk.name = kBlkNum;
  blk.type = FieldType::Short;
  blk.size = 2;
  s.fields.push_back(blk);
  if (nk == 0) {
    FieldDef off = blk;
    off.name = kTupOffset;
    s.fields.push_back(off);
  }
  for (size_t i = s.index_parts; i < s.fields.size(); ++i) s.numbers.push_back(static_cast<uint16_t>(i + 1));
  for (const auto& f : s.fields) {
    s.offsets.push_back(s.rs);
    s.rs += RecordBytes(f);
  }
  for (size_t i = 0; i + 1 < s.fields.size(); ++i) {
    KeyPart p = PartFor(s.fields[i], s.offsets[i]);
    if (i < s.index_parts) {
      p.descending = def.FieldDescending(i);
      p.case_insensitive = def.case_insensitive && p.alpha;
    }
    s.key_order.parts.push_back(p);
  }
  s.key_size = s.offsets.back();
  return s;
}

std::string SecondaryRecords(const Options& options, const Image& img, const Layout& layout, const IndexDef& def,
                             int nk, const XShape& s) {
  std::string sorted;
  sorted.reserve(layout.order.size() * s.rs);
  SortSecondaryRecords(options, img, layout, def, nk, s, [&](const char* x) { sorted.append(x, s.rs); });
  return sorted;
}

void SortSecondaryRecords(const Options& options, const Image& img, const Layout& layout, const IndexDef& def, int nk,
                          const XShape& s, const std::function<void(const char*)>& take) {
  const size_t n = layout.order.size();
  // A streamed table is read in its file's order, which is the layout's:
  // only the current layout streams.
  std::unique_ptr<RecordStream> stream = img.held() ? nullptr : img.open_records();
  auto make = [&](uint32_t p, char* x) {
    if (stream && layout.order[p] != p) {
      throw EngineError(Status::InvalidParameter, img.path, "records read from the file are indexed only in its order");
    }
    const char* r = stream ? stream->Next() : img.rec(layout.order[p]);
    if (!r) throw EngineError(Status::Corrupt, img.path, "the table changed while it was read");
    MakeSecondaryRecord(img, layout, def, nk, s, p, r, x);
  };
  SortRecords(s.key_order, s.rs, static_cast<uint32_t>(n), make, SortBufferFor(img.path, options, SortNeed(s.rs, n)),
              take);
}

}  // namespace vexo::engine

#include "engine/table/restructure.h"

#include <errno.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_checks.h"
#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/memo_file.h"
#include "engine/format/text_form.h"
#include "engine/index/build.h"
#include "engine/index/definition.h"
#include "engine/index/image.h"
#include "engine/index/key_order.h"
#include "engine/index/record_sort.h"
#include "platform/commit.h"
#include "platform/dates.h"
#include "platform/path.h"
#include "platform/text.h"

#include "engine/table/restructure_steps.h"

namespace vexo::engine {

namespace restructuring {


void Refuse(const Conversion& p, Status status, const std::string& why) {
  throw EngineError(status, p.path, why);
}

// The old value of field `i` (0-based) of record `r`, stored at `rec`, blobs read whole.
Value OldValue(const Conversion& p, uint32_t r, const char* rec, size_t i) {
  const FieldDef& f = p.old.info().fields[i];
  const char* at = rec + p.old.offsets[i];
  if (!IsBlob(f.type)) return DecodeField(f, at);
  return ReadBlobValue(f, at, r, p.blobs.get(), p.path, p.path);
}

// The value of new field `j` for old record `r`, stored at `rec`
// (autoincrement numbers of new fields excepted: they are given later).
Value NewValue(const Conversion& p, uint32_t r, const char* rec, size_t j) {
  const NewField& nf = p.fields[j];
  if (nf.source == 0) return Value::Null();
  const FieldDef& from = p.old.info().fields[static_cast<size_t>(nf.source - 1)];
  Value v = OldValue(p, r, rec, static_cast<size_t>(nf.source - 1));
  if (SameShape(from, nf.def) || v.is_null()) return v;
  std::string why;
  std::optional<Value> out = ConvertFieldValue(v, from, nf.def, &why);
  if (!out) {
    throw EngineError(Status::DataLoss, p.path,
                      Where(r, nf.def) + ": " + FieldTypeName(from.type) + " value cannot become " +
                          FieldTypeName(nf.def.type) + " without loss: " + why);
  }
  return std::move(*out);
}

// Every new blob of every record laid out in a fresh .MB, in record order:
// `emit` gets the file's bytes block by block after its header, `set_ref`
// each blob's pointer. Run twice, it lays the blobs out the same way both
// times, so that the pointers of the first run match the file of the second.
void LayOutBlobs(const Conversion& p, const BlobLayout::Emit& emit,
                 const std::function<void(uint32_t, size_t, const std::string&, const BlobRef&)>& set_ref) {
  BlobLayout layout(kMbBlock, p.mod, p.path, emit);
  ForEachRecord(p.old, [&](uint32_t r, const char* rec) {
    for (size_t j = 0; j < p.fields.size(); ++j) {
      const FieldDef& f = p.fields[j].def;
      if (!IsBlob(f.type)) continue;
      const Value v = NewValue(p, r, rec, j);
      if (v.is_null() || v.s.empty()) continue;
      const BlobRef ref = layout.Place(f, v.s, r);
      if (set_ref) set_ref(r, j, v.s, ref);
    }
  });
  layout.Finish();
}

// The autoincrement fields of the new table: new ones numbering every
// record, converted ones whose nulls are numbered after the rest, and
// whether the old counter is carried over.
struct AutoIncFields {
  std::vector<size_t> numbered;
  std::vector<size_t> fill;
  bool carried_counter = false;
};

AutoIncFields FindAutoIncFields(const Conversion& p) {
  AutoIncFields a;
  for (size_t j = 0; j < p.fields.size(); ++j) {
    const NewField& nf = p.fields[j];
    if (nf.def.type != FieldType::AutoInc) continue;
    if (nf.source == 0) {
      a.numbered.push_back(j);
    } else if (p.old.info().fields[static_cast<size_t>(nf.source - 1)].type == FieldType::AutoInc) {
      a.carried_counter = true;
    } else {
      a.fill.push_back(j);
    }
  }
  return a;
}

// Whether new field `j` of old record `old` went into `to` as it is stored:
// a field of the same type and size whose stored bytes decoding and
// encoding again would give back (text up to its first zero byte, the
// rest zero), which every record of a table upgraded has many of.
bool CopiedAsStored(const Conversion& p, size_t j, const char* old, char* to) {
  const NewField& nf = p.fields[j];
  if (nf.source == 0) return false;
  const size_t i = static_cast<size_t>(nf.source - 1);
  const FieldDef& from = p.old.info().fields[i];
  if (!SameShape(from, nf.def)) return false;
  const char* at = old + p.old.offsets[i];
  const size_t n = RecordBytes(nf.def);
  switch (nf.def.type) {
    case FieldType::Alpha: {
      const void* end = std::memchr(at, 0, n);
      const size_t len = end ? static_cast<size_t>(static_cast<const char*>(end) - at) : n;
      std::memcpy(to, at, len);
      std::memset(to + len, 0, n - len);
      return true;
    }
    case FieldType::Bytes:
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::Number:
    case FieldType::Money:
    case FieldType::Timestamp:
      std::memcpy(to, at, n);
      return true;
    default:
      return false;
  }
}

// The fields of old record `r` (stored at `old`) but its blobs, converted
// into the new record at `rec`; `top` follows the highest autoincrement value.
void ConvertPlainFields(const Conversion& p, uint32_t r, const char* old, char* rec, int64_t* top) {
  for (size_t j = 0; j < p.fields.size(); ++j) {
    const FieldDef& f = p.info.fields[j];
    if (IsBlob(f.type)) continue;
    if (CopiedAsStored(p, j, old, rec + p.offsets[j])) continue;
    Value v = NewValue(p, r, old, j);
    if (f.type == FieldType::AutoInc && v.kind == Value::Kind::Int) *top = std::max(*top, v.i);
    try {
      EncodeField(f, v, rec + p.offsets[j], p.path);
    } catch (const EngineError& e) {
      throw EngineError(Status::DataLoss, p.path, "record " + std::to_string(r + 1) + ", " + e.detail());
    }
  }
}

// The records of the new table, in old storage order, blobs pointing into
// the .MB that LayOutBlobs writes; the autoincrement counter for the header.
std::string ConvertRecords(const Conversion& p, uint32_t* autoinc) {
  const size_t rs = p.info.record_size;
  const uint32_t n = p.old.count();
  std::string records(static_cast<size_t>(n) * rs, '\0');
  const AutoIncFields a = FindAutoIncFields(p);
  int64_t top = a.carried_counter ? p.old.info().auto_increment : 0;
  for (uint32_t r = 0; r < n; ++r) {
    ConvertPlainFields(p, r, p.old.rec(r), records.data() + static_cast<size_t>(r) * rs, &top);
  }
  for (size_t j : a.numbered) {
    for (uint32_t r = 0; r < n; ++r) {
      EncodeField(p.info.fields[j], Value::Int(r + 1), records.data() + r * rs + p.offsets[j], p.path);
    }
    top = std::max<int64_t>(top, n);
  }
  for (size_t j : a.fill) {
    for (uint32_t r = 0; r < n; ++r) {
      char* at = records.data() + r * rs + p.offsets[j];
      if (!DecodeField(p.info.fields[j], at).is_null()) continue;
      if (top >= 2147483647) Refuse(p, Status::DataLoss, Where(r, p.info.fields[j]) + ": autoincrement exhausted");
      EncodeField(p.info.fields[j], Value::Int(++top), at, p.path);
    }
  }
  *autoinc = static_cast<uint32_t>(std::max<int64_t>(top, 0));
  if (p.has_blobs) {
    LayOutBlobs(p, [](std::string) {}, [&](uint32_t r, size_t j, const std::string& data, const BlobRef& ref) {
      PutBlobField(p.info.fields[j], records.data() + static_cast<size_t>(r) * rs + p.offsets[j], data, ref);
    });
  }
  return records;
}

// ---- The records of a table not held -------------------------------------------

// The new records of a table too large to hold, made again from the old
// file whenever they are read: a first pass checks every conversion and
// learns what the numbering of autoincrement fields needs; the blob fields
// (pointers into the new .MB) are held, a few bytes a record, as the pack
// holds them. When the new key puts the records in another order they are
// sorted once, within the sort buffer, into a work file beside the table
// that is read back instead and removed with this.
class StreamedRecords {
 public:
  StreamedRecords(const Conversion& p) : p_(p), rs_(p.info.record_size), n_(p.old.count()), a_(FindAutoIncFields(p)) {
    for (size_t j = 0; j < p.fields.size(); ++j) {
      if (!IsBlob(p.info.fields[j].type)) continue;
      blob_at_.push_back({j, blob_bytes_});
      blob_bytes_ += p.info.fields[j].size;
    }
  }
  StreamedRecords(const StreamedRecords&) = delete;
  StreamedRecords& operator=(const StreamedRecords&) = delete;
  ~StreamedRecords() {
    if (sorted_path_.empty()) return;
    try {
      p_.options.env->Remove(sorted_path_);
    } catch (...) {
    }
  }

  // Checks every record as ConvertRecords converts it, lays the blobs out,
  // and puts the records in key order when that is not their order
  // already (KeyViolation as KeyOrder gives it). The autoincrement counter for the header.
  uint32_t Prepare();
  // The new records in the new table's order.
  std::unique_ptr<RecordStream> Open() const;

 private:
  // Makes the new records of the old ones in storage order.
  class Maker {
   public:
    explicit Maker(const StreamedRecords& s) : s_(s), next_(s.fill_start_) {}
    void Make(uint32_t r, const char* old, char* out) {
      const Conversion& p = s_.p_;
      std::memset(out, 0, s_.rs_);
      int64_t top = 0;
      ConvertPlainFields(p, r, old, out, &top);
      for (size_t j : s_.a_.numbered) EncodeField(p.info.fields[j], Value::Int(r + 1), out + p.offsets[j], p.path);
      for (size_t k = 0; k < s_.a_.fill.size(); ++k) {
        const size_t j = s_.a_.fill[k];
        if (!DecodeField(p.info.fields[j], out + p.offsets[j]).is_null()) continue;
        EncodeField(p.info.fields[j], Value::Int(++next_[k]), out + p.offsets[j], p.path);
      }
      for (const auto& [j, at] : s_.blob_at_) {
        std::memcpy(out + p.offsets[j], s_.blob_fields_.data() + size_t{r} * s_.blob_bytes_ + at,
                    p.info.fields[j].size);
      }
    }

   private:
    const StreamedRecords& s_;
    std::vector<int64_t> next_;
  };

  // The old records, converted one by one.
  class Converted : public RecordStream {
   public:
    explicit Converted(const StreamedRecords& s)
        : s_(s), old_(s.p_.old.open_records()), maker_(s), rec_(s.rs_, '\0') {}
    const char* Next() override {
      const char* old = old_->Next();
      if (!old) return nullptr;
      if (r_ >= s_.n_) throw EngineError(Status::Corrupt, s_.p_.path, "the table changed while it was read");
      maker_.Make(r_++, old, rec_.data());
      return rec_.data();
    }

   private:
    const StreamedRecords& s_;
    std::unique_ptr<RecordStream> old_;
    Maker maker_;
    std::string rec_;
    uint32_t r_ = 0;
  };

  // The sorted records read back from their file a piece at a time.
  class Sorted : public RecordStream {
   public:
    explicit Sorted(const StreamedRecords& s)
        : s_(s), file_(s.p_.options.env->OpenForRead(s.sorted_path_)) {}
    const char* Next() override {
      if (pos_ < piece_.size()) {
        pos_ += s_.rs_;
        if (pos_ < piece_.size()) return piece_.data() + pos_;
      }
      const uint64_t size = uint64_t{s_.n_} * s_.rs_;
      if (at_ >= size) return nullptr;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at_, (size_t{1} << 20) / s_.rs_ * s_.rs_ + s_.rs_));
      piece_.resize(want);
      const size_t got = file_->Read(at_, want, piece_.data());
      if (got != want) throw EngineError(Status::Io, s_.sorted_path_, "a sort file was cut short while it was read back");
      at_ += want;
      pos_ = 0;
      return piece_.data();
    }

   private:
    const StreamedRecords& s_;
    std::unique_ptr<platform::RandomAccessFile> file_;
    std::string piece_;
    size_t pos_ = 0;
    uint64_t at_ = 0;
  };

  void SortIntoFile();

  const Conversion& p_;
  size_t rs_;
  uint32_t n_;
  AutoIncFields a_;
  std::vector<int64_t> fill_start_;                 // each fill field's number before its first null
  std::vector<std::pair<size_t, size_t>> blob_at_;  // each blob field, and where it is in blob_fields_
  size_t blob_bytes_ = 0;
  std::string blob_fields_;                         // every record's blob fields, as the new .MB has them
  std::string sorted_path_;                         // the records in key order; empty: in storage order
};

uint32_t StreamedRecords::Prepare() {
  const Conversion& p = p_;
  // The key's order is known from the first pass unless an autoincrement
  // field numbered after it is part of the key.
  bool order_known = true;
  for (size_t j : a_.fill) order_known = order_known && static_cast<int>(j) >= p.nk;
  const KeySpec order_by = PrimaryKeySpec(p.info, p.nk);
  bool in_order = true;
  std::string previous, rec(rs_, '\0');
  std::string duplicate;  // the first two records with one key, when they follow each other
  std::vector<uint32_t> nulls(a_.fill.size(), 0);
  int64_t top = a_.carried_counter ? p.old.info().auto_increment : 0;
  ForEachRecord(p.old, [&](uint32_t r, const char* old) {
    std::memset(rec.data(), 0, rs_);
    ConvertPlainFields(p, r, old, rec.data(), &top);
    for (size_t j : a_.numbered) EncodeField(p.info.fields[j], Value::Int(r + 1), rec.data() + p.offsets[j], p.path);
    for (size_t k = 0; k < a_.fill.size(); ++k) {
      const size_t j = a_.fill[k];
      if (DecodeField(p.info.fields[j], rec.data() + p.offsets[j]).is_null()) ++nulls[k];
    }
    if (p.nk == 0 || !order_known || !in_order) return;
    if (r > 0) {
      const int c = order_by.Compare(previous.data(), rec.data());
      if (c > 0) in_order = false;
      if (c == 0 && duplicate.empty()) {
        const std::vector<FieldDef> kf(p.info.fields.begin(), p.info.fields.begin() + p.nk);
        duplicate = "records " + std::to_string(r) + " and " + std::to_string(r + 1) + " have the same key (" +
                    DescribeKey(kf, rec.data()) + ")";
      }
    }
    previous.swap(rec);
    rec.resize(rs_);
  });
  if (!a_.numbered.empty()) top = std::max<int64_t>(top, n_);
  for (size_t k = 0; k < a_.fill.size(); ++k) {
    fill_start_.push_back(top);
    if (top + int64_t{nulls[k]} > 2147483647) {
      // The null that finds the counter spent, as ConvertRecords meets it.
      const size_t j = a_.fill[k];
      int64_t at = top;
      ForEachRecord(p.old, [&](uint32_t r, const char* old) {
        std::memset(rec.data(), 0, rs_);
        int64_t ignored = 0;
        ConvertPlainFields(p, r, old, rec.data(), &ignored);
        if (!DecodeField(p.info.fields[j], rec.data() + p.offsets[j]).is_null()) return;
        if (at >= 2147483647) Refuse(p, Status::DataLoss, Where(r, p.info.fields[j]) + ": autoincrement exhausted");
        ++at;
      });
    }
    top += nulls[k];
  }
  if (p.has_blobs) {
    blob_fields_.assign(size_t{n_} * blob_bytes_, '\0');
    std::vector<size_t> at_of(p.fields.size(), 0);
    for (const auto& [j, at] : blob_at_) at_of[j] = at;
    LayOutBlobs(p, [](std::string) {}, [&](uint32_t r, size_t j, const std::string& data, const BlobRef& ref) {
      PutBlobField(p.info.fields[j], blob_fields_.data() + size_t{r} * blob_bytes_ + at_of[j], data, ref);
    });
  }
  if (p.nk > 0 && (!order_known || !in_order)) {
    SortIntoFile();
  } else if (!duplicate.empty()) {
    throw EngineError(Status::KeyViolation, p.path, duplicate);
  }
  return static_cast<uint32_t>(std::max<int64_t>(top, 0));
}

void StreamedRecords::SortIntoFile() {
  const Conversion& p = p_;
  const KeySpec order_by = PrimaryKeySpec(p.info, p.nk);
  const std::vector<FieldDef> kf(p.info.fields.begin(), p.info.fields.begin() + p.nk);
  // Each record sorted carries its old place behind it, for the message of a duplicate.
  const size_t sorted_rs = rs_ + 4;
  std::unique_ptr<RecordStream> old = p.old.open_records();
  Maker maker(*this);
  std::unique_ptr<platform::WritableFile> out;
  for (int serial = 0; !out; ++serial) {
    // Named as a group's work file, so that one a crash leaves is swept
    // when the table is next opened.
    const std::string path = platform::UniquePathFor(p.path, platform::kTempSuffix);
    try {
      out = p.options.env->Create(path, platform::FileMode::Private());
      sorted_path_ = path;
    } catch (const platform::IoError& e) {
      if (e.errnum() != EEXIST || serial >= 100) throw;
    }
  }
  std::string pending, previous;
  uint32_t previous_at = 0;
  uint32_t taken = 0;
  SortRecords(
      order_by, sorted_rs, n_,
      [&](uint32_t r, char* to) {
        const char* rec = old->Next();
        if (!rec) throw EngineError(Status::Corrupt, p.path, "the table changed while it was read");
        maker.Make(r, rec, to);
        std::memcpy(to + rs_, &r, 4);
      },
      SortBufferFor(p.path, p.options, SortNeed(sorted_rs, n_)),
      [&](const char* rec) {
        uint32_t at;
        std::memcpy(&at, rec + rs_, 4);
        if (taken++ > 0 && order_by.Compare(previous.data(), rec) == 0) {
          throw EngineError(Status::KeyViolation, p.path,
                            "records " + std::to_string(previous_at + 1) + " and " + std::to_string(at + 1) +
                                " have the same key (" + DescribeKey(kf, rec) + ")");
        }
        previous.assign(rec, rs_);
        previous_at = at;
        pending.append(rec, rs_);
        if (pending.size() >= (size_t{1} << 20)) {
          out->Append(pending);
          pending.clear();
        }
      });
  if (!pending.empty()) out->Append(pending);
  out->Close();
}

std::unique_ptr<RecordStream> StreamedRecords::Open() const {
  if (!sorted_path_.empty()) return std::make_unique<Sorted>(*this);
  return std::make_unique<Converted>(*this);
}

// ---- Indexes ------------------------------------------------------------------

struct IndexFiles {
  std::vector<Secondary> secondary;  // placed, with their paths
  FileContents files;                // .PX and .X/.Y contents
  std::vector<std::string> remove;   // index files that go
};

IndexFiles PlanIndexes(const Conversion& p, const RestructurePlan& plan, const Image& img) {
  IndexFiles out;
  const IndexFileSet set = FindIndexFiles(p.path, p.options.env);
  std::vector<Secondary> old;
  if (!set.secondary.empty()) {
    if (p.old.info().level < 4) {
      // Their form is not one we write; they would be left describing the old table.
      Refuse(p, Status::Unsupported, "a level 3 table's secondary indexes cannot be rebuilt; drop them first");
    }
    old = ReadSecondaries(p.options.env, p.old, set);
  }
  std::set<std::string> dropped;
  for (const auto& name : plan.drop_indexes) {
    bool found = false;
    for (const auto& s : old) found = found || platform::EqualsIgnoreCase(s.def.name, name);
    if (!found) Refuse(p, Status::InvalidParameter, "the table has no secondary index named " + Quoted(name));
    dropped.insert(platform::AsciiUpper(name));
  }
  std::vector<IndexDef> defs;
  for (const auto& s : old) {
    if (dropped.count(platform::AsciiUpper(s.def.name))) continue;
    IndexDef d = s.def;
    const bool named_by_field = UsesSingleFieldFile(p.old.info(), s.def);
    bool lost = false;
    for (int& f : d.fields) {
      f = p.new_of_old[static_cast<size_t>(f)];
      lost = lost || f == 0;
    }
    if (lost) continue;  // an index on a dropped field goes with it
    if (named_by_field) d.name = p.info.fields[static_cast<size_t>(d.fields[0] - 1)].name;
    defs.push_back(d);
  }
  const size_t kept = defs.size();
  for (const auto& d : plan.add_indexes) {
    if (d.primary) Refuse(p, Status::InvalidParameter, "the primary key is given by the key field count");
    CheckFields(img, d);
    CheckSecondaryLevel(img);
    defs.push_back(d);
  }
  for (size_t i = 0; i < defs.size(); ++i) {
    const IndexDef& d = defs[i];
    // The added ones come last, each checked beside those placed before it.
    if (i >= kept) {
      CheckNewSecondary(img, d, out.secondary);
    } else {
      CheckFields(img, d);
    }
    Secondary slot = PlaceSecondary(img, d, out.secondary);
    // An index kept in a file of the same name keeps that file's spelling.
    for (const auto& s : set.secondary) {
      if (s.x_ext != slot.x_ext) continue;
      slot.x_path = s.x;
      if (!s.y.empty()) slot.y_path = s.y;
    }
    out.secondary.push_back(std::move(slot));
  }
  const Layout layout = CurrentLayout(img);
  std::set<std::string> written;
  if (p.nk > 0) {
    const std::string px = set.primary.empty() ? TableFiles(p.path).PathFor("PX") : set.primary;
    out.files.emplace_back(px, PrimaryIndexFile(img));
  }
  BuildSecondaryFilesTogether(p.options, img, layout, p.nk, out.secondary, &out.files);
  for (const auto& f : out.files) written.insert(f.first);
  auto go = [&](const std::string& path) {
    if (!path.empty() && !written.count(path)) out.remove.push_back(path);
  };
  go(set.primary);
  for (const auto& s : set.secondary) {
    go(s.x);
    go(s.y);
  }
  return out;
}

// The files of the new table, planned before anything is written.
struct Rewrite {
  std::unique_ptr<Conversion> conversion;  // what the rewrite converts from and to
  std::string image;
  // A table not held: the new records made as they are read, and the new
  // file's header and chain in place of `image`.
  std::shared_ptr<StreamedRecords> streamed;
  DbBlocks streamed_blocks;
  IndexFiles indexes;
  ChecksOutcome checks;
  std::string mb_path;
  bool old_mb_exists = false;
  RestructureResult result;
};

// Refuses a table a restructure cannot rewrite without losing what it holds.
void CheckRewritable(const Conversion& p) {
  const TableInfo& old = p.old.info();
  if (old.file_type != 0 && old.file_type != 2) {
    Refuse(p, Status::ReadOnly, "a secondary index is rebuilt with its table, not restructured");
  }
  if (DecodeHeaderFields(p.old.header.raw).aux_passwords != 0) {
    // Where Paradox keeps auxiliary passwords is not known here: rewriting
    // the table could lose them.
    Refuse(p, Status::NotImplemented, "the table has auxiliary passwords, which a restructure cannot carry over");
  }
}

// The key the new table is encrypted with: the plan's password, or the old one's.
void SetKey(Conversion* p, const RestructurePlan& plan) {
  if (plan.password) {
    if (plan.password->size() > 31) Refuse(*p, Status::InvalidParameter, "a password has at most 31 characters");
    p->key = plan.password->empty() ? 0 : PasswordKey(*plan.password);
  } else {
    p->key = p->old.header.key;
  }
}

// The old .MB, opened for its blobs when the old table has blob fields.
void OpenOldMemo(Conversion* p, Rewrite* w) {
  bool old_blobs = false;
  for (const auto& f : p->old.info().fields) old_blobs = old_blobs || IsBlob(f.type);
  w->mb_path = FindMemoFile(p->path, p->options.env);
  // A .MB goes with the table only while the table has blob fields.
  w->old_mb_exists = old_blobs && p->options.env->Exists(w->mb_path);
  if (w->old_mb_exists) {
    p->blobs = std::make_unique<BlobReader>(p->options.env->OpenForRead(w->mb_path), w->mb_path, p->old.header.key);
    const uint16_t mod = static_cast<uint16_t>(p->blobs->mod_count() + 1);
    p->mod = mod == 0 ? 1 : mod;
  }
}

// The new records in the new table's order: held and returned, or (`stream`)
// made ready to be made again as they are read. Sets `autoinc`, the
// autoincrement counter for the header.
std::string ConvertInOrder(const Conversion& p, bool stream, Rewrite* w, uint32_t* autoinc) {
  if (stream) {
    w->streamed = std::make_shared<StreamedRecords>(p);
    *autoinc = w->streamed->Prepare();
    return std::string();
  }
  std::string records = ConvertRecords(p, autoinc);
  if (p.nk == 0) return records;
  const size_t rs = p.info.record_size;
  const uint32_t n = p.old.count();
  std::vector<const char*> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = records.data() + static_cast<size_t>(r) * rs;
  const std::vector<uint32_t> order = KeyOrder(p.options, p.info, p.nk, rows, p.path);
  std::string ordered;
  ordered.reserve(records.size());
  for (uint32_t r : order) ordered.append(rows[r], rs);
  return ordered;
}

// The new .DB's header given its record and block counts and `autoinc`;
// returns the records of each block.
std::vector<uint16_t> CountIntoHeader(Conversion* p, uint32_t autoinc) {
  const size_t block_size = static_cast<size_t>(p->info.block_size_kb) * 1024;
  const uint32_t n = p->old.count();
  const std::vector<uint16_t> counts = FullBlockCounts(n, (block_size - kBlockHeader) / p->info.record_size, p->path);
  DbBlockCounts c;
  c.records = n;
  c.blocks_in_use = c.file_blocks = c.last_block = static_cast<uint16_t>(counts.size());
  c.first_block = counts.empty() ? 0 : 1;
  SetDbBlockCounts(&p->header, c);
  HeaderFields fields = DecodeHeaderFields(p->header);
  fields.auto_increment = autoinc;
  EncodeHeaderFields(fields, &p->header);
  return counts;
}

// The new table as the index builders and checks read it: the new .DB held
// in `w->image` (made of `ordered`), or, streamed, its records made again
// from the old file (or the sorted one) each time.
Image NewTableImage(const Conversion& p, const std::vector<uint16_t>& counts, std::string ordered, Rewrite* w) {
  const size_t rs = p.info.record_size;
  const size_t block_size = static_cast<size_t>(p.info.block_size_kb) * 1024;
  if (!w->streamed) {
    w->image.reserve(p.header.size() + counts.size() * block_size);
    w->image = p.header;
    AppendChainBlocks(&w->image, ordered, rs, block_size, counts, p.key);
    return TableImageView(p.path, w->image);
  }
  Image img;
  img.path = p.path;
  img.header = ParseDbHeader(p.header, p.path);
  for (size_t k = 0; k < counts.size(); ++k) w->streamed_blocks.chain.push_back(static_cast<uint16_t>(k + 1));
  w->streamed_blocks.counts = counts;
  img.blocks = w->streamed_blocks;
  img.offsets = p.offsets;
  img.rs = rs;
  img.streamed = p.old.count();
  std::shared_ptr<const StreamedRecords> records = w->streamed;
  img.open_records = [records] { return records->Open(); };
  return img;
}

Rewrite PlanRewrite(Table& table, const RestructurePlan& plan, const Options& options, bool for_real) {
  platform::Env* env = RequireEnv(options.env, table.path());
  Rewrite w;
  w.conversion = std::make_unique<Conversion>();
  Conversion& p = *w.conversion;
  p.path = table.path();
  p.options = options;
  p.lock_others = for_real;
  // A table too large to hold is read from its file as the rewrite needs it.
  const std::shared_ptr<const Image> snapshot = table.Snapshot();
  const bool stream = snapshot && !snapshot->held();
  p.old = stream ? StreamTable(env, p.path) : LoadTable(env, p.path);
  CheckRewritable(p);
  ResolveFields(&p, plan);
  SetKey(&p, plan);
  BuildHeader(&p);
  OpenOldMemo(&p, &w);

  uint32_t autoinc = 0;
  std::string ordered = ConvertInOrder(p, stream, &w, &autoinc);
  const std::vector<uint16_t> counts = CountIntoHeader(&p, autoinc);
  const Image img = NewTableImage(p, counts, std::move(ordered), &w);

  w.indexes = PlanIndexes(p, plan, img);
  w.checks = PlanChecks(p, plan, img, w.indexes.secondary);

  w.result.info = img.info();
  w.result.records = p.old.count();
  for (const auto& s : w.indexes.secondary) w.result.secondary.push_back(s.def);
  w.result.checks = w.checks.checks;
  w.result.checks_kept_as_they_were = w.checks.action == ChecksOutcome::Action::Leave && !w.checks.path.empty();
  return w;
}

}  // namespace restructuring

RestructureResult PlanRestructure(Table& table, const RestructurePlan& plan, const Options& options) {
  return WithIoErrors([&] {
    using namespace restructuring;
    return PlanRewrite(table, plan, options, /*for_real=*/false).result;
  });
}

RestructureResult RestructureTable(Table& table, const RestructurePlan& plan, const Options& options) {
  return WithIoErrors([&] {
    using namespace restructuring;
    // Refused before the old records are read for the new file.
    table.RequireSound();
    table.Flush();
    Rewrite w = PlanRewrite(table, plan, options, /*for_real=*/true);
    const Conversion& p = *w.conversion;
    const bool new_blobs = p.has_blobs;
    auto others = [&](platform::FileGroup* group) {
      if (new_blobs) {
        PutFreshMemoFile(group, w.mb_path, p.mod, p.key,
                         [&p](const BlobLayout::Emit& emit) { LayOutBlobs(p, emit, nullptr); });
      } else if (w.old_mb_exists) {
        group->Remove(w.mb_path);
      }
      for (auto& [path, data] : w.indexes.files) group->Put(path, std::move(data));
      for (const auto& path : w.indexes.remove) group->Remove(path);
      if (w.checks.action == ChecksOutcome::Action::Write) group->Put(w.checks.path, std::move(w.checks.bytes));
      if (w.checks.action == ChecksOutcome::Action::Remove) group->Remove(w.checks.path);
      for (auto& o : w.checks.others) {
        if (o.action == ChecksOutcome::Action::Write) group->Put(o.path, std::move(o.bytes));
        if (o.action == ChecksOutcome::Action::Remove) group->Remove(o.path);
      }
    };
    if (!w.streamed) {
      table.Replace(std::move(w.image), others);
      return w.result;
    }
    // The new .DB block by block as the records come, never held whole.
    const size_t rs = p.info.record_size;
    const size_t block_size = static_cast<size_t>(p.info.block_size_kb) * 1024;
    const std::vector<uint16_t> counts = w.streamed_blocks.counts;
    std::shared_ptr<const StreamedRecords> records = w.streamed;
    auto write = [&p, records, counts, rs, block_size](platform::WritableFile* out) {
      std::unique_ptr<RecordStream> stream = records->Open();
      BlockWriter blocks(out, p.header, block_size, rs, p.key);
      for (size_t k = 0; k < counts.size(); ++k) {
        char* at = blocks.Next() + kBlockHeader;
        for (uint16_t j = 0; j < counts[k]; ++j, at += rs) {
          const char* rec = stream->Next();
          if (!rec) throw EngineError(Status::Corrupt, p.path, "the table changed while it was read");
          std::memcpy(at, rec, rs);
        }
        blocks.SealInOrder(k, counts.size(), counts[k]);
      }
      blocks.Finish();
    };
    table.ReplaceStreamed(p.header, std::move(w.streamed_blocks), write, others);
    return w.result;
  });
}

}  // namespace vexo::engine

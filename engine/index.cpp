#include "platform/env.h"
#include "engine/index.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <map>
#include <numeric>

#include "engine/crypt.h"
#include "engine/dump.h"
#include "engine/field_codec.h"
#include "engine/format.h"
#include "engine/px_file.h"
#include "engine/sort_order.h"
#include "engine/status.h"
#include "platform/error.h"

namespace vexo::engine {

namespace {

using px::IndexEntry;

constexpr int kMaxKeyFields = 16;
const char* const kTupNo = "Tup No";
const char* const kBlkNum = "Blk Num";
const char* const kTupOffset = "Tup Offset";

// ---- Names -----------------------------------------------------------------

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Upper(std::string s) {
  for (char& c : s) c = UpperAscii(c);
  return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

std::string StemOf(const std::string& path) {
  const std::string name = platform::HostFileNameOf(path);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The upper-case extension without its dot ("DB", "X02").
std::string ExtOf(const std::string& path) {
  const std::string name = platform::HostFileNameOf(path);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : Upper(name.substr(dot + 1));
}

// Index files take the letter case of the table's extension.
bool LowerCaseFiles(const std::string& db_path) {
  const std::string name = platform::HostFileNameOf(db_path);
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && dot + 1 < name.size() && name[dot + 1] >= 'a' && name[dot + 1] <= 'z';
}

std::string IndexPath(const std::string& db_path, const std::string& ext_upper) {
  std::string ext = ext_upper;
  if (LowerCaseFiles(db_path)) {
    for (char& c : ext) c = LowerAscii(c);
  }
  const std::string dir = platform::HostDirOf(db_path);
  const std::string base = db_path.find('/') == std::string::npos ? std::string() : dir + "/";
  return base + StemOf(db_path) + "." + ext;
}

// The name an index file records in its header.
std::string RecordedName(const std::string& db_path, const std::string& ext_upper) {
  return StemOf(db_path) + "." + ext_upper;
}

std::string Hex2(int n) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  s.push_back(kDigits[(n >> 4) & 15]);
  s.push_back(kDigits[n & 15]);
  return s;
}

bool IsHex(char c) {
  c = UpperAscii(c);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// ---- Reading files -----------------------------------------------------------

std::string ReadAll(platform::Env* env, const std::string& path) {
  try {
    return platform::ReadFileToString(env, path);
  } catch (const platform::IoError& e) {
    throw EngineError(e.errnum() == ENOENT ? Status::NotFound : Status::Io, path, e.what());
  } catch (const EngineError&) {
    throw;
  } catch (const std::exception& e) {
    throw EngineError(Status::Io, path, e.what());
  }
}

// A file in table form (a .DB, or a secondary index's .X) read whole.
struct Image {
  std::string path;
  std::string bytes;
  DbHeader header;
  DbBlocks blocks;
  std::vector<size_t> offsets;
  size_t rs = 0;

  const TableInfo& info() const { return header.info; }
  uint32_t count() const { return rs ? static_cast<uint32_t>(blocks.records.size() / rs) : 0; }
  const char* rec(uint32_t i) const { return blocks.records.data() + static_cast<size_t>(i) * rs; }
  size_t field_bytes(size_t i) const { return RecordBytes(info().fields[i]); }
};

void FillOffsets(Image* img) {
  img->rs = img->info().record_size;
  size_t off = 0;
  for (const auto& f : img->info().fields) {
    img->offsets.push_back(off);
    off += RecordBytes(f);
  }
}

// A whole table file; encrypted ones are read with the key in their header.
Image TableImage(const std::string& path, std::string bytes) {
  Image img;
  img.path = path;
  img.bytes = std::move(bytes);
  img.header = ParseDbHeader(img.bytes, path);
  img.blocks = ReadDbBlocks(img.bytes, img.header, img.header.key, path);
  FillOffsets(&img);
  return img;
}

Image LoadTable(platform::Env* env, const std::string& path) { return TableImage(path, ReadAll(env, path)); }

// A secondary index's .X, read as the table it is.
Image LoadSecondary(platform::Env* env, const std::string& path, px::SecondaryHeader* sh) {
  Image img;
  img.path = path;
  img.bytes = ReadAll(env, path);
  *sh = px::ParseSecondaryHeader(img.bytes, path);
  const size_t hs = std::min<size_t>(GetLE16(img.bytes.data() + dbh::kHeaderSize), img.bytes.size());
  img.header = ParseDbHeader(px::AsTableHeader(std::string_view(img.bytes).substr(0, hs)), path);
  img.blocks = ReadDbBlocks(img.bytes, img.header, img.header.key, path);
  FillOffsets(&img);
  return img;
}

// The header of a secondary index's .X alone, as the table it is (no
// records): enough to learn the index's definition.
Image LoadSecondaryHeader(platform::Env* env, const std::string& path, px::SecondaryHeader* sh) {
  Image img;
  img.path = path;
  try {
    auto file = env->OpenForRead(path);
    std::string head(dbh::kFixedV4, '\0');
    head.resize(file->Read(0, head.size(), head.data()));
    if (head.size() >= dbh::kFixedV4) {
      const size_t hs = GetLE16(head.data() + dbh::kHeaderSize);
      head.resize(std::max<size_t>(hs, dbh::kFixedV4));
      head.resize(file->Read(0, head.size(), head.data()));
    }
    img.bytes = std::move(head);
  } catch (const platform::IoError& e) {
    throw EngineError(e.errnum() == ENOENT ? Status::NotFound : Status::Io, path, e.what());
  }
  *sh = px::ParseSecondaryHeader(img.bytes, path);
  img.header = ParseDbHeader(px::AsTableHeader(img.bytes), path);
  FillOffsets(&img);
  return img;
}

// ---- Key comparison ----------------------------------------------------------

struct KeyPart {
  size_t offset = 0;
  size_t length = 0;
  bool alpha = false;
  bool descending = false;
  bool case_insensitive = false;
};

struct KeySpec {
  std::vector<KeyPart> parts;
  const SortOrder* order = nullptr;

  int Compare(const char* a, const char* b, size_t nparts = SIZE_MAX) const {
    const size_t n = std::min(nparts, parts.size());
    for (size_t i = 0; i < n; ++i) {
      const KeyPart& p = parts[i];
      int c;
      if (p.alpha) {
        c = order->Compare(std::string_view(a + p.offset, p.length), std::string_view(b + p.offset, p.length),
                           p.case_insensitive);
      } else {
        c = std::memcmp(a + p.offset, b + p.offset, p.length);
        c = c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      if (c != 0) return p.descending ? -c : c;
    }
    return 0;
  }
};

const SortOrder& OrderOf(const TableInfo& info) {
  return SortOrder::Get(info.sort_order, info.sort_order_id, info.code_page);
}

KeyPart PartFor(const FieldDef& f, size_t offset) {
  KeyPart p;
  p.offset = offset;
  p.length = RecordBytes(f);
  p.alpha = f.type == FieldType::Alpha;
  return p;
}

// The first `nk` fields of a table's records, ascending, letter case counted.
KeySpec PrimarySpec(const Image& img, int nk) {
  KeySpec s;
  s.order = &OrderOf(img.info());
  for (int i = 0; i < nk; ++i) s.parts.push_back(PartFor(img.info().fields[i], img.offsets[i]));
  return s;
}

std::string DescribeKey(const std::vector<FieldDef>& fields, const char* p) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += FormatValue(fields[i], DecodeField(fields[i], p));
    p += RecordBytes(fields[i]);
  }
  return out;
}

// ---- Where records lie ---------------------------------------------------------

struct Layout {
  std::vector<uint32_t> order;   // image record at each file position
  std::vector<uint16_t> block;   // its block
  std::vector<uint16_t> slot;    // its place in the block, from 0
  std::vector<uint16_t> chain;   // blocks in chain order
  std::vector<uint32_t> first;   // first position of each chain block
  std::vector<uint16_t> counts;  // records of each chain block
};

Layout CurrentLayout(const Image& img) {
  Layout l;
  const uint32_t n = img.count();
  l.order.resize(n);
  std::iota(l.order.begin(), l.order.end(), 0u);
  l.block.reserve(n);
  l.slot.reserve(n);
  uint32_t at = 0;
  for (size_t k = 0; k < img.blocks.chain.size(); ++k) {
    l.chain.push_back(img.blocks.chain[k]);
    l.first.push_back(at);
    l.counts.push_back(img.blocks.counts[k]);
    for (uint16_t i = 0; i < img.blocks.counts[k]; ++i, ++at) {
      l.block.push_back(img.blocks.chain[k]);
      l.slot.push_back(i);
    }
  }
  return l;
}

Layout PackedLayout(std::vector<uint32_t> order, size_t capacity, const std::string& file) {
  Layout l;
  const size_t n = order.size();
  const size_t blocks = (n + capacity - 1) / capacity;
  if (blocks > 0xFFFF) {
    throw EngineError(Status::InvalidParameter, file, std::to_string(n) + " records do not fit in 65535 blocks");
  }
  l.order = std::move(order);
  l.block.resize(n);
  l.slot.resize(n);
  for (size_t p = 0; p < n; ++p) {
    l.block[p] = static_cast<uint16_t>(p / capacity + 1);
    l.slot[p] = static_cast<uint16_t>(p % capacity);
  }
  for (size_t b = 0; b < blocks; ++b) {
    l.chain.push_back(static_cast<uint16_t>(b + 1));
    l.first.push_back(static_cast<uint32_t>(b * capacity));
    l.counts.push_back(static_cast<uint16_t>(std::min(capacity, n - b * capacity)));
  }
  return l;
}

// ---- Writing a table-form file ---------------------------------------------------

// Blocks 1..n of records laid out as `counts` says, chained in order.
std::string PackBlocks(const std::string& records, size_t rs, size_t block_size, const std::vector<uint16_t>& counts,
                       uint32_t key) {
  std::string out(counts.size() * block_size, '\0');
  size_t at = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    char* b = out.data() + k * block_size;
    PutLE16(b, static_cast<uint16_t>(k + 1 < counts.size() ? k + 2 : 0));
    PutLE16(b + 2, static_cast<uint16_t>(k));
    PutLE16(b + 4, static_cast<uint16_t>(static_cast<int>(counts[k]) * static_cast<int>(rs) - static_cast<int>(rs)));
    std::memcpy(b + kBlockHeader, records.data() + at, counts[k] * rs);
    at += counts[k] * rs;
    if (key) EncryptDbBlock(b, block_size, key, static_cast<uint32_t>(k + 1));
  }
  return out;
}

std::string BuildTableFile(const Image& img, const Layout& layout, uint8_t file_type, int key_fields) {
  std::string records;
  records.reserve(layout.order.size() * img.rs);
  for (uint32_t r : layout.order) records.append(img.rec(r), img.rs);
  std::string header = img.header.raw;
  char* h = header.data();
  const uint16_t nb = static_cast<uint16_t>(layout.chain.size());
  h[dbh::kFileType] = static_cast<char>(file_type);
  PutLE16(h + dbh::kKeyFields, static_cast<uint16_t>(key_fields));
  PutLE32(h + dbh::kRecordCount, static_cast<uint32_t>(layout.order.size()));
  PutLE16(h + dbh::kBlocksInUse, nb);
  PutLE16(h + dbh::kFileBlocks, nb);
  PutLE16(h + dbh::kFirstBlock, nb ? 1 : 0);
  PutLE16(h + dbh::kLastBlock, nb);
  PutLE16(h + dbh::kMaxBlocks, nb);
  PutLE16(h + dbh::kFirstFreeBlock, 0);
  h[dbh::kChangeCount1] = static_cast<char>(h[dbh::kChangeCount1] + 1);
  return header + PackBlocks(records, img.rs, img.header.block_size, layout.counts, img.header.key);
}

// The table as it is, with only its file type and key count changed.
std::string RetypeTableFile(const Image& img, uint8_t file_type, int key_fields) {
  std::string out = img.bytes;
  out[dbh::kFileType] = static_cast<char>(file_type);
  PutLE16(out.data() + dbh::kKeyFields, static_cast<uint16_t>(key_fields));
  return out;
}

size_t IndexBlockSize(size_t entry_size) {
  size_t bs = 2048;
  while ((bs - kBlockHeader) / entry_size < 2 && bs < 32768) bs *= 2;
  return bs;
}

std::string BuildPrimaryFile(const Image& img, const Layout& layout, int nk) {
  px::IndexFileSpec spec;
  spec.file_type = px::kPrimaryIndex;
  spec.version = img.info().file_version;
  spec.sort_id = img.info().sort_order_id;
  size_t key_size = 0;
  for (int i = 0; i < nk; ++i) {
    spec.key_fields.push_back(img.info().fields[i]);
    key_size += img.field_bytes(i);
  }
  spec.table_name = RecordedName(img.path, "PX");
  spec.block_size = IndexBlockSize(key_size + 6);
  spec.key = img.header.key;
  std::vector<IndexEntry> leaves;
  for (size_t k = 0; k < layout.chain.size(); ++k) {
    if (layout.counts[k] == 0) continue;
    IndexEntry e;
    e.key.assign(img.rec(layout.order[layout.first[k]]), key_size);
    e.block = layout.chain[k];
    e.count = layout.counts[k];
    leaves.push_back(std::move(e));
  }
  const std::string path = IndexPath(img.path, "PX");
  return px::BuildIndexFile(spec, leaves, path);
}

// ---- Secondary indexes ---------------------------------------------------------

struct Secondary {
  IndexDef def;
  std::string x_path;
  std::string y_path;
  std::string x_ext;  // upper case: "X02", "XG0"
  std::string y_ext;
  bool composite = false;
};

// The shape of a secondary index table for a table keyed on `nk` fields
// (0: unkeyed).
struct XShape {
  std::vector<FieldDef> fields;
  std::vector<uint16_t> numbers;
  std::vector<size_t> offsets;
  size_t rs = 0;
  KeySpec spec;           // its key: every field but the last
  size_t index_parts = 0; // the index's own fields, at the front
  size_t key_size = 0;    // bytes of the key
};

XShape ShapeFor(const Image& img, const IndexDef& def, int nk) {
  XShape s;
  const TableInfo& info = img.info();
  s.spec.order = &OrderOf(info);
  for (int f : def.fields) {
    s.fields.push_back(info.fields[f - 1]);
    s.numbers.push_back(static_cast<uint16_t>(f | (def.descending ? px::kFieldDescending : 0)));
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
      p.descending = def.descending;
      p.case_insensitive = def.case_insensitive && p.alpha;
    }
    s.spec.parts.push_back(p);
  }
  s.key_size = s.offsets.back();
  return s;
}

// The records of a secondary index over `layout`, sorted.
std::string SecondaryRecords(const Image& img, const Layout& layout, const IndexDef& def, int nk, const XShape& s) {
  const size_t n = layout.order.size();
  std::string raw(n * s.rs, '\0');
  for (size_t p = 0; p < n; ++p) {
    const char* r = img.rec(layout.order[p]);
    char* x = raw.data() + p * s.rs;
    size_t at = 0;
    for (int f : def.fields) {
      const size_t len = img.field_bytes(f - 1);
      std::memcpy(x + at, r + img.offsets[f - 1], len);
      at += len;
    }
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
  std::vector<uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
    return s.spec.Compare(raw.data() + a * s.rs, raw.data() + b * s.rs) < 0;
  });
  std::string sorted;
  sorted.reserve(raw.size());
  for (uint32_t i : idx) sorted.append(raw, i * s.rs, s.rs);
  return sorted;
}

void BuildSecondaryFiles(const Image& img, const Layout& layout, int nk, const Secondary& sec,
                         std::vector<std::pair<std::string, std::string>>* files) {
  const TableInfo& info = img.info();
  const IndexDef& def = sec.def;
  const XShape s = ShapeFor(img, def, nk);
  const std::string records = SecondaryRecords(img, layout, def, nk, s);
  const size_t n = layout.order.size();
  if (def.unique) {
    for (size_t i = 1; i < n; ++i) {
      const char* a = records.data() + (i - 1) * s.rs;
      const char* b = records.data() + i * s.rs;
      if (s.spec.Compare(a, b, s.index_parts) == 0) {
        std::vector<FieldDef> kf(s.fields.begin(), s.fields.begin() + static_cast<long>(s.index_parts));
        throw EngineError(Status::KeyViolation, img.path,
                          "index \"" + def.name + "\" is unique but two records have the key " + DescribeKey(kf, b));
      }
    }
  }
  const size_t bs = static_cast<size_t>(info.block_size_kb) * 1024;
  const size_t capacity = (bs - kBlockHeader) / s.rs;
  if (capacity == 0) {
    throw EngineError(Status::InvalidParameter, sec.x_path, "index records do not fit in the table's blocks");
  }
  std::vector<uint16_t> counts;
  for (size_t at = 0; at < n; at += capacity) counts.push_back(static_cast<uint16_t>(std::min(capacity, n - at)));
  if (counts.size() > 0xFFFF) throw EngineError(Status::InvalidParameter, sec.x_path, "the index needs too many blocks");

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
  hs.table_name = RecordedName(img.path, sec.x_ext);
  hs.sort_order = info.sort_order;
  hs.index_name = def.name;
  hs.record_count = static_cast<uint32_t>(n);
  hs.blocks = static_cast<uint16_t>(counts.size());
  hs.key = img.header.key;
  std::string x = px::BuildSecondaryHeader(hs, sec.x_path) + PackBlocks(records, s.rs, bs, counts, hs.key);

  px::IndexFileSpec ys;
  ys.file_type = sec.composite ? px::kCompositeY : px::kSecondaryY;
  ys.version = info.file_version;
  ys.sort_id = info.sort_order_id;
  ys.key_fields.assign(s.fields.begin(), s.fields.end() - 1);
  ys.table_name = RecordedName(img.path, sec.y_ext);
  ys.block_size = IndexBlockSize(s.key_size + 6);
  ys.key = img.header.key;
  std::vector<IndexEntry> leaves;
  size_t at = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    IndexEntry e;
    e.key.assign(records, at * s.rs, s.key_size);
    e.block = static_cast<uint16_t>(k + 1);
    e.count = counts[k];
    leaves.push_back(std::move(e));
    at += counts[k];
  }
  std::string y = px::BuildIndexFile(ys, leaves, sec.y_path);
  files->emplace_back(sec.x_path, std::move(x));
  files->emplace_back(sec.y_path, std::move(y));
}

// ---- Finding and reading index files --------------------------------------------

std::string FieldName(const TableInfo& info, int f) {
  return f >= 1 && f <= static_cast<int>(info.fields.size()) ? info.fields[f - 1].name : std::string();
}

// Whether the table counts as keyed: a keyed .DB with its .PX beside it.
bool Keyed(const Image& img, const IndexFileSet& set) {
  return img.info().file_type == px::kKeyedTable && img.info().key_field_count > 0 && !set.primary.empty();
}

// Whether an index table ends in the fields of an unkeyed table's index.
bool UnkeyedShape(const TableInfo& x) {
  const size_t n = x.fields.size();
  return n >= 4 && x.fields[n - 3].name == kTupNo && x.fields[n - 2].name == kBlkNum &&
         x.fields[n - 1].name == kTupOffset;
}

IndexDef DefFromSecondary(const Image& table, const Image& x, const px::SecondaryHeader& sh) {
  const TableInfo& xi = x.info();
  const size_t nf = xi.fields.size();
  int nk = table.info().file_type == px::kKeyedTable ? table.info().key_field_count : 0;
  size_t k;
  if (UnkeyedShape(xi)) {
    k = nf - 3;
  } else {
    if (nk <= 0 || nf < static_cast<size_t>(nk) + 2) {
      throw EngineError(Status::Corrupt, x.path, "the index's fields do not fit the table's primary key");
    }
    k = nf - 1 - static_cast<size_t>(nk);
  }
  if (k < 1 || k > static_cast<size_t>(kMaxKeyFields) || sh.field_numbers.size() != nf) {
    throw EngineError(Status::Corrupt, x.path, "the index's fields do not fit its table");
  }
  IndexDef def;
  for (size_t i = 0; i < k; ++i) {
    const int f = sh.field_numbers[i] & ~px::kFieldDescending;
    if (f < 1 || f > static_cast<int>(table.info().fields.size())) {
      throw EngineError(Status::Corrupt, x.path, "index field " + std::to_string(i + 1) + " names field " +
                                                     std::to_string(f) + ", which the table lacks");
    }
    def.fields.push_back(f);
    if (sh.field_numbers[i] & px::kFieldDescending) def.descending = true;
  }
  if (sh.flags & px::kFlagDescending) def.descending = true;
  def.case_insensitive = (sh.flags & px::kFlagCaseInsensitive) != 0;
  def.maintained = sh.file_type == px::kSecondaryXMaintained || sh.file_type == px::kCompositeXMaintained;
  const bool composite = sh.file_type == px::kCompositeX || sh.file_type == px::kCompositeXMaintained;
  def.name = composite ? sh.index_name : FieldName(table.info(), def.fields.front());
  return def;
}

Secondary SlotFor(const std::string& db_path, const std::string& x_path, const std::string& y_path,
                  const IndexDef& def) {
  Secondary s;
  s.def = def;
  s.x_path = x_path;
  s.x_ext = ExtOf(x_path);
  s.composite = s.x_ext.size() == 3 && s.x_ext[1] == 'G';
  s.y_ext = "Y" + s.x_ext.substr(1);
  s.y_path = y_path.empty() ? IndexPath(db_path, s.y_ext) : y_path;
  return s;
}

std::vector<Secondary> ReadSecondaries(platform::Env* env, const Image& img, const IndexFileSet& set) {
  std::vector<Secondary> out;
  for (const auto& s : set.secondary) {
    px::SecondaryHeader sh;
    const Image x = LoadSecondaryHeader(env, s.x, &sh);
    out.push_back(SlotFor(img.path, s.x, s.y, DefFromSecondary(img, x, sh)));
  }
  return out;
}

// ---- Checking a definition ----------------------------------------------------------

void CheckFields(const Image& img, const IndexDef& def) {
  const TableInfo& info = img.info();
  if (def.fields.empty()) throw EngineError(Status::InvalidParameter, img.path, "an index needs at least one field");
  if (def.fields.size() > static_cast<size_t>(kMaxKeyFields)) {
    throw EngineError(Status::InvalidParameter, img.path, "an index has at most 16 fields");
  }
  for (int f : def.fields) {
    if (f < 1 || f > static_cast<int>(info.fields.size())) {
      throw EngineError(Status::FieldNotFound, img.path,
                        "the table has no field " + std::to_string(f) + " (it has " +
                            std::to_string(info.fields.size()) + ")");
    }
    if (IsBlob(info.fields[f - 1].type)) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "field \"" + info.fields[f - 1].name + "\" is a " + FieldTypeName(info.fields[f - 1].type) +
                            " field, which cannot be indexed");
    }
  }
}

void CheckPrimary(const Image& img, const IndexDef& def) {
  CheckFields(img, def);
  for (size_t i = 0; i < def.fields.size(); ++i) {
    if (def.fields[i] != static_cast<int>(i + 1)) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "a primary key is made of the table's first fields, in order; field \"" +
                            FieldName(img.info(), def.fields[i]) + "\" is not field " + std::to_string(i + 1));
    }
  }
  if (def.descending || def.case_insensitive) {
    throw EngineError(Status::InvalidParameter, img.path,
                      "a primary key is ascending and counts letter case");
  }
}

// The records (stored bytes) in the order of a key on the table's first
// `nk` fields; KeyViolation on the first duplicate.
std::vector<uint32_t> KeyOrder(const TableInfo& info, int nk, const std::vector<const char*>& records,
                               const std::string& file) {
  KeySpec spec;
  spec.order = &OrderOf(info);
  size_t offset = 0;
  for (int i = 0; i < nk; ++i) {
    spec.parts.push_back(PartFor(info.fields[i], offset));
    offset += RecordBytes(info.fields[i]);
  }
  std::vector<uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return spec.Compare(records[a], records[b]) < 0; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (spec.Compare(records[order[i - 1]], records[order[i]]) == 0) {
      std::vector<FieldDef> kf(info.fields.begin(), info.fields.begin() + nk);
      throw EngineError(Status::KeyViolation, file,
                        "records " + std::to_string(order[i - 1] + 1) + " and " + std::to_string(order[i] + 1) +
                            " have the same key (" + DescribeKey(kf, records[order[i]]) + ")");
    }
  }
  return order;
}

// Primary keys: the order of the records, or the first duplicate.
std::vector<uint32_t> SortedForPrimary(const Image& img, int nk) {
  std::vector<const char*> records(img.count());
  for (uint32_t i = 0; i < img.count(); ++i) records[i] = img.rec(i);
  return KeyOrder(img.info(), nk, records, img.path);
}

// Where a new secondary index goes: .Xnn for a maintained... one-field,
// case-sensitive, ascending index that bears its field's name.
Secondary PlaceSecondary(const Image& img, const IndexDef& def, const std::vector<Secondary>& existing) {
  const TableInfo& info = img.info();
  const bool simple = def.fields.size() == 1 && !def.case_insensitive && !def.descending &&
                      (def.name.empty() || EqualNoCase(def.name, FieldName(info, def.fields[0])));
  IndexDef d = def;
  if (simple) {
    d.name = FieldName(info, def.fields[0]);
    const std::string ext = "X" + Hex2(def.fields[0]);
    for (const auto& e : existing) {
      if (e.x_ext == ext) {
        throw EngineError(Status::InvalidParameter, img.path,
                          "the table already has an index on field \"" + d.name + "\"");
      }
    }
    return SlotFor(img.path, IndexPath(img.path, ext), "", d);
  }
  if (def.name.empty()) {
    throw EngineError(Status::InvalidParameter, img.path,
                      "an index on several fields, descending or without regard to letter case needs a name");
  }
  if (def.name.size() > 31) {
    throw EngineError(Status::InvalidParameter, img.path, "index name \"" + def.name + "\" is longer than 31 characters");
  }
  for (const auto& e : existing) {
    if (e.composite && EqualNoCase(e.def.name, def.name)) {
      throw EngineError(Status::InvalidParameter, img.path, "the table already has an index named \"" + def.name + "\"");
    }
  }
  static const char* kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const char* d0 = kDigits; *d0; ++d0) {
    const std::string ext = std::string("XG") + *d0;
    bool used = false;
    for (const auto& e : existing) used = used || e.x_ext == ext;
    if (!used) return SlotFor(img.path, IndexPath(img.path, ext), "", d);
  }
  throw EngineError(Status::InvalidParameter, img.path, "the table has no room for another composite index");
}

// ---- Putting it together --------------------------------------------------------------

// The files of a table re-keyed on `nk` fields with every record in key
// order, its primary index and its secondary indexes.
void PlanKeyed(const Image& img, int nk, const std::string& px_path, const std::vector<Secondary>& secs,
               std::vector<std::pair<std::string, std::string>>* files) {
  std::vector<uint32_t> order = SortedForPrimary(img, nk);
  const Layout layout = PackedLayout(std::move(order), (img.header.block_size - kBlockHeader) / img.rs, img.path);
  files->emplace_back(img.path, BuildTableFile(img, layout, px::kKeyedTable, nk));
  // The new file is the layout's; index it as written.
  files->emplace_back(px_path, BuildPrimaryFile(img, layout, nk));
  for (const auto& s : secs) BuildSecondaryFiles(img, layout, nk, s, files);
}

void CheckSecondaryLevel(const Image& img) {
  if (img.info().level < 4) {
    throw EngineError(Status::Unsupported, img.path, "secondary indexes need a table of level 4 or above");
  }
}

}  // namespace

IndexFileSet FindIndexFiles(const std::string& db_path) {
  IndexFileSet set;
  const std::string stem = Upper(StemOf(db_path));
  std::vector<std::string> names;
  std::error_code ec;
  const std::string dir = platform::HostDirOf(db_path);
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  const std::string base = db_path.find('/') == std::string::npos ? std::string() : dir + "/";
  std::vector<std::pair<std::string, std::string>> xs, ys;  // (suffix, path)
  for (const auto& name : names) {
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || Upper(name.substr(0, dot)) != stem) continue;
    const std::string ext = Upper(name.substr(dot + 1));
    if (ext == "PX") {
      if (set.primary.empty()) set.primary = base + name;
      continue;
    }
    if (ext.size() != 3 || (ext[0] != 'X' && ext[0] != 'Y')) continue;
    const bool composite = ext[1] == 'G';
    if (!composite && !(IsHex(ext[1]) && IsHex(ext[2]))) continue;
    if (composite && !std::isalnum(static_cast<unsigned char>(ext[2]))) continue;
    (ext[0] == 'X' ? xs : ys).emplace_back(ext.substr(1), base + name);
  }
  for (const auto& [suffix, path] : xs) {
    IndexFileSet::Secondary s;
    s.x = path;
    for (const auto& [ys_suffix, ypath] : ys) {
      if (ys_suffix == suffix) s.y = ypath;
    }
    set.secondary.push_back(s);
  }
  for (const auto& [suffix, path] : ys) {
    bool matched = false;
    for (const auto& [xs_suffix, xpath] : xs) matched = matched || xs_suffix == suffix;
    if (!matched) set.stray_y.push_back(path);
  }
  return set;
}

namespace {

// The files that adding `def` to the table in `img` writes.
std::vector<std::pair<std::string, std::string>> PlanAddIndex(platform::Env* env, const Image& img,
                                                              const IndexDef& def) {
  const std::string& db_path = img.path;
  const IndexFileSet set = FindIndexFiles(db_path);
  std::vector<std::pair<std::string, std::string>> files;
  if (def.primary) {
    CheckPrimary(img, def);
    // Every secondary index points at records by where they lie, so each
    // is rebuilt for the new order.
    const std::vector<Secondary> secs = ReadSecondaries(env, img, set);
    const std::string px_path = set.primary.empty() ? IndexPath(db_path, "PX") : set.primary;
    PlanKeyed(img, static_cast<int>(def.fields.size()), px_path, secs, &files);
  } else {
    CheckFields(img, def);
    CheckSecondaryLevel(img);
    std::vector<Secondary> secs = ReadSecondaries(env, img, set);
    const Secondary slot = PlaceSecondary(img, def, secs);
    const Layout layout = CurrentLayout(img);
    int nk = Keyed(img, set) ? img.info().key_field_count : 0;
    if (img.info().file_type == px::kKeyedTable && nk == 0) {
      // A keyed table that lost its primary index is unkeyed until the key
      // is added again; say so in the .DB, and index the others that way.
      files.emplace_back(db_path, RetypeTableFile(img, px::kUnkeyedTable, 0));
      for (const auto& s : secs) BuildSecondaryFiles(img, layout, 0, s, &files);
    }
    BuildSecondaryFiles(img, layout, nk, slot, &files);
  }
  return files;
}

// The files of every index of the table in `img`, made anew.
std::vector<std::pair<std::string, std::string>> PlanRebuild(platform::Env* env, const Image& img) {
  const IndexFileSet set = FindIndexFiles(img.path);
  const std::vector<Secondary> secs = ReadSecondaries(env, img, set);
  std::vector<std::pair<std::string, std::string>> files;
  if (Keyed(img, set)) {
    PlanKeyed(img, img.info().key_field_count, set.primary, secs, &files);
  } else {
    const Layout layout = CurrentLayout(img);
    if (img.info().file_type == px::kKeyedTable) files.emplace_back(img.path, RetypeTableFile(img, px::kUnkeyedTable, 0));
    for (const auto& s : secs) BuildSecondaryFiles(img, layout, 0, s, &files);
  }
  return files;
}

// Writes a plan through the open table: when it rewrites the .DB, the
// table takes the new file, and its lock with it.
void CommitThrough(Table& table, platform::Env* env, std::vector<std::pair<std::string, std::string>> files) {
  if (files.empty()) return;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].first != table.path()) continue;
    std::string image = std::move(files[i].second);
    files.erase(files.begin() + static_cast<long>(i));
    table.Rewrite(std::move(image), files);
    return;
  }
  px::CommitFiles(env, files);
}

}  // namespace

void AddIndexToFile(const std::string& db_path, const IndexDef& def, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  const Image img = LoadTable(env, db_path);
  px::CommitFiles(env, PlanAddIndex(env, img, def));
}

void AddIndex(Table& table, const IndexDef& def, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  table.Flush();
  const Image img = LoadTable(env, table.path());
  CommitThrough(table, env, PlanAddIndex(env, img, def));
}

void RebuildIndexFiles(const std::string& db_path, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  const Image img = LoadTable(env, db_path);
  const auto files = PlanRebuild(env, img);
  if (!files.empty()) px::CommitFiles(env, files);
}

void RebuildIndexes(Table& table, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  table.Flush();
  const Image img = LoadTable(env, table.path());
  CommitThrough(table, env, PlanRebuild(env, img));
}

std::vector<uint32_t> PrimaryKeyOrder(const TableInfo& info, const std::vector<const char*>& records,
                                      const std::string& file) {
  if (info.key_field_count <= 0 || static_cast<size_t>(info.key_field_count) > info.fields.size()) {
    std::vector<uint32_t> order(records.size());
    std::iota(order.begin(), order.end(), 0u);
    return order;
  }
  return KeyOrder(info, info.key_field_count, records, file);
}

std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const std::string& db_path,
                                                                    std::string* db_image, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  const IndexFileSet set = FindIndexFiles(db_path);
  std::vector<std::pair<std::string, std::string>> files;
  if (set.primary.empty() && set.secondary.empty()) return files;
  const Image img = TableImage(db_path, *db_image);
  // Secondary indexes of level 3 tables are of a form we do not write;
  // they are left as they are.
  std::vector<Secondary> secs;
  if (img.info().level >= 4) secs = ReadSecondaries(env, img, set);
  const Layout layout = CurrentLayout(img);
  if (Keyed(img, set)) {
    const int nk = img.info().key_field_count;
    const KeySpec spec = PrimarySpec(img, nk);
    for (uint32_t i = 1; i < img.count(); ++i) {
      const int c = spec.Compare(img.rec(i - 1), img.rec(i));
      if (c == 0) {
        std::vector<FieldDef> kf(img.info().fields.begin(), img.info().fields.begin() + nk);
        throw EngineError(Status::KeyViolation, db_path,
                          "records " + std::to_string(i) + " and " + std::to_string(i + 1) + " have the same key (" +
                              DescribeKey(kf, img.rec(i)) + ")");
      }
      if (c > 0) {
        throw EngineError(Status::InvalidParameter, db_path,
                          "record " + std::to_string(i + 1) + " is out of key order in the file to be written");
      }
    }
    files.emplace_back(set.primary, BuildPrimaryFile(img, layout, nk));
    for (const auto& s : secs) BuildSecondaryFiles(img, layout, nk, s, &files);
    return files;
  }
  if (img.info().file_type == px::kKeyedTable && !secs.empty()) {
    // As on a rebuild: a keyed table without its .PX is unkeyed now.
    *db_image = RetypeTableFile(img, px::kUnkeyedTable, 0);
  }
  for (const auto& s : secs) BuildSecondaryFiles(img, layout, 0, s, &files);
  return files;
}

std::vector<IndexDef> ReadIndexDefs(const std::string& db_path, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  const Image img = LoadTable(env, db_path);
  const IndexFileSet set = FindIndexFiles(db_path);
  std::vector<IndexDef> out;
  if (Keyed(img, set)) {
    IndexDef p;
    p.primary = true;
    p.unique = true;
    for (int i = 1; i <= img.info().key_field_count; ++i) p.fields.push_back(i);
    out.push_back(p);
  }
  for (const auto& s : ReadSecondaries(env, img, set)) out.push_back(s.def);
  return out;
}

// ---- Finding records -------------------------------------------------------------------

namespace {

// Stored bytes of a key, one value per field of `fields` from the first.
std::string EncodeKey(const std::vector<FieldDef>& fields, const Record& key, const std::string& file) {
  if (key.empty() || key.size() > fields.size()) {
    throw EngineError(Status::InvalidParameter, file,
                      "a key of " + std::to_string(key.size()) + " values for an index of " +
                          std::to_string(fields.size()) + " fields");
  }
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    std::string part(RecordBytes(fields[i]), '\0');
    EncodeField(fields[i], key[i], part.data(), file);
    out += part;
  }
  return out;
}

// The position in `chain` order of the first leaf entry that may hold
// `key`: the last entry whose key is below it (or the first entry).
// Returns false when the tree cannot be walked.
bool Descend(const px::IndexFile& ix, const KeySpec& spec, size_t nparts, const char* key,
             std::vector<uint16_t>* data_blocks_from) {
  if (ix.levels == 0 || ix.root == 0 || ix.root > ix.blocks.size()) return ix.levels == 0;
  uint16_t b = ix.root;
  for (int level = ix.levels; level >= 1; --level) {
    const auto& entries = ix.blocks[b - 1].entries;
    if (entries.empty()) return false;
    size_t pick = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
      if (spec.Compare(entries[i].key.data(), key, nparts) < 0) pick = i;
      else break;
    }
    if (level == 1) {
      data_blocks_from->push_back(entries[pick].block);
      return true;
    }
    b = entries[pick].block;
    if (b == 0 || b > ix.blocks.size()) return false;
  }
  return false;
}

}  // namespace

std::vector<uint32_t> FindByPrimaryKey(const std::string& db_path, const Record& key, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  const Image img = LoadTable(env, db_path);
  const IndexFileSet set = FindIndexFiles(db_path);
  if (!Keyed(img, set)) throw EngineError(Status::NotFound, db_path, "the table has no primary index");
  const int nk = img.info().key_field_count;
  const std::vector<FieldDef> kf(img.info().fields.begin(), img.info().fields.begin() + nk);
  std::string wanted = EncodeKey(kf, key, db_path);
  const size_t nparts = key.size();
  const px::IndexFile ix = px::ParseIndexFile(ReadAll(env, set.primary), set.primary);
  const KeySpec spec = PrimarySpec(img, nk);
  wanted.resize(img.rs, '\0');
  std::vector<uint16_t> start;
  if (!Descend(ix, spec, nparts, wanted.data(), &start)) {
    throw EngineError(Status::Corrupt, set.primary, "the index tree cannot be walked");
  }
  std::vector<uint32_t> out;
  if (start.empty()) return out;
  const Layout layout = CurrentLayout(img);
  size_t k = 0;
  while (k < layout.chain.size() && layout.chain[k] != start.front()) ++k;
  if (k == layout.chain.size()) throw EngineError(Status::Corrupt, set.primary, "the index names a block outside the table");
  for (uint32_t p = layout.first[k]; p < layout.order.size(); ++p) {
    const int c = spec.Compare(img.rec(p), wanted.data(), nparts);
    if (c > 0) break;
    if (c == 0) out.push_back(p);
  }
  return out;
}

std::vector<uint32_t> FindByIndex(const std::string& db_path, const std::string& index_name, const Record& key,
                                  platform::Env* env) {
  if (!env) env = platform::Env::Default();
  const Image img = LoadTable(env, db_path);
  const IndexFileSet set = FindIndexFiles(db_path);
  const std::vector<Secondary> secs = ReadSecondaries(env, img, set);
  const Secondary* sec = nullptr;
  for (const auto& s : secs) {
    if (EqualNoCase(s.def.name, index_name)) sec = &s;
  }
  if (!sec) throw EngineError(Status::NotFound, db_path, "the table has no index named \"" + index_name + "\"");
  if (!std::filesystem::exists(sec->y_path)) throw EngineError(Status::NotFound, sec->y_path, "the index's .Y file is missing");
  px::SecondaryHeader sh;
  const Image x = LoadSecondary(env, sec->x_path, &sh);
  const int nk = UnkeyedShape(x.info()) ? 0 : img.info().key_field_count;
  const XShape shape = ShapeFor(img, sec->def, nk);
  if (shape.rs != x.rs) throw EngineError(Status::Corrupt, sec->x_path, "the index's records do not fit its table");
  const std::vector<FieldDef> kf(shape.fields.begin(), shape.fields.begin() + static_cast<long>(shape.index_parts));
  std::string wanted = EncodeKey(kf, key, db_path);
  wanted.resize(shape.rs, '\0');
  const size_t nparts = key.size();
  const px::IndexFile ix = px::ParseIndexFile(ReadAll(env, sec->y_path), sec->y_path);
  std::vector<uint16_t> start;
  if (!Descend(ix, shape.spec, nparts, wanted.data(), &start)) {
    throw EngineError(Status::Corrupt, sec->y_path, "the index tree cannot be walked");
  }
  std::vector<uint32_t> out;
  if (start.empty()) return out;
  const Layout xl = CurrentLayout(x);
  size_t k = 0;
  while (k < xl.chain.size() && xl.chain[k] != start.front()) ++k;
  if (k == xl.chain.size()) throw EngineError(Status::Corrupt, sec->y_path, "the index names a block outside its .X");
  const Layout tl = CurrentLayout(img);
  const KeySpec pspec = PrimarySpec(img, nk);
  for (uint32_t p = xl.first[k]; p < xl.order.size(); ++p) {
    const char* xr = x.rec(p);
    const int c = shape.spec.Compare(xr, wanted.data(), nparts);
    if (c > 0) break;
    if (c != 0) continue;
    const uint16_t blk = px::GetShort(xr + shape.offsets[shape.index_parts + (nk > 0 ? nk : 1)]);
    size_t b = 0;
    while (b < tl.chain.size() && tl.chain[b] != blk) ++b;
    if (b == tl.chain.size()) throw EngineError(Status::Corrupt, sec->x_path, "an entry names a block outside the table");
    bool found = false;
    for (uint32_t q = tl.first[b]; q < tl.first[b] + tl.counts[b]; ++q) {
      bool same;
      if (nk > 0) {
        // Compare the primary key fields stored behind the index fields.
        std::string probe(img.rs, '\0');
        const size_t len = img.offsets[nk - 1] + img.field_bytes(nk - 1);
        std::memcpy(probe.data(), xr + shape.offsets[shape.index_parts], len);
        same = pspec.Compare(img.rec(q), probe.data()) == 0;
      } else {
        same = (q - tl.first[b]) * img.rs == px::GetShort(xr + shape.offsets[shape.index_parts + 2]);
      }
      if (same) {
        out.push_back(q);
        found = true;
        break;
      }
    }
    if (!found) throw EngineError(Status::Corrupt, sec->x_path, "an entry names a record its block lacks");
  }
  return out;
}

// ---- Checking ----------------------------------------------------------------------------

namespace {

constexpr size_t kMaxProblemsPerFile = 20;

class Problems {
 public:
  explicit Problems(std::vector<std::string>* out) : out_(out) {}
  void Add(const std::string& file, const std::string& what) {
    size_t& n = per_file_[file];
    if (++n > kMaxProblemsPerFile) {
      if (n == kMaxProblemsPerFile + 1) out_->push_back(file + ": more problems not listed");
      return;
    }
    out_->push_back(file + ": " + what);
  }

 private:
  std::vector<std::string>* out_;
  std::map<std::string, size_t> per_file_;
};

struct DataBlock {
  uint16_t number;
  uint16_t count;
  std::string first_key;
};

std::vector<DataBlock> DataBlocks(const Image& img, const Layout& layout, size_t key_size) {
  std::vector<DataBlock> out;
  for (size_t k = 0; k < layout.chain.size(); ++k) {
    if (layout.counts[k] == 0) continue;
    out.push_back({layout.chain[k], layout.counts[k], std::string(img.rec(layout.first[k]), key_size)});
  }
  return out;
}

// Checks the tree of an index-form file against the blocks it indexes.
void VerifyTree(const std::string& file, const px::IndexFile& ix, const std::vector<DataBlock>& data,
                const KeySpec& spec, const char* what, Problems* problems) {
  const size_t nb = ix.blocks.size();
  for (size_t b = 1; b <= nb; ++b) {
    const auto& blk = ix.blocks[b - 1];
    if (blk.next != 0 && (blk.next > nb || ix.blocks[blk.next - 1].prev != b)) {
      problems->Add(file, "block " + std::to_string(b) + " links on to block " + std::to_string(blk.next) +
                              ", which does not link back");
    }
    if (blk.prev != 0 && (blk.prev > nb || ix.blocks[blk.prev - 1].next != b)) {
      problems->Add(file, "block " + std::to_string(b) + " links back to block " + std::to_string(blk.prev) +
                              ", which does not link on to it");
    }
  }
  std::vector<const IndexEntry*> leaves;
  uint32_t entries = 0;
  if (ix.levels == 0) {
    if (!data.empty()) problems->Add(file, std::string("the index is empty but the ") + what + " has records");
  } else if (ix.root == 0 || ix.root > nb) {
    problems->Add(file, "the root block " + std::to_string(ix.root) + " is not a block of the file");
    return;
  } else if (ix.levels > 16) {
    problems->Add(file, "the header counts " + std::to_string(ix.levels) + " levels");
    return;
  } else {
    std::vector<bool> seen(nb + 1, false);
    struct Item {
      uint16_t block;
      int level;
    };
    // Depth first, leftmost first, so that leaves come out in key order.
    std::vector<Item> stack{{ix.root, ix.levels}};
    seen[ix.root] = true;
    while (!stack.empty()) {
      const Item it = stack.back();
      stack.pop_back();
      const auto& es = ix.blocks[it.block - 1].entries;
      if (es.empty()) {
        problems->Add(file, "block " + std::to_string(it.block) + " of the tree is empty");
        continue;
      }
      entries += static_cast<uint32_t>(es.size());
      for (size_t i = 1; i < es.size(); ++i) {
        if (spec.Compare(es[i - 1].key.data(), es[i].key.data()) >= 0) {
          problems->Add(file, "block " + std::to_string(it.block) + ": entry " + std::to_string(i + 1) +
                                  " is not above the entry before it");
        }
      }
      if (it.level == 1) {
        for (const auto& e : es) leaves.push_back(&e);
        continue;
      }
      for (size_t i = es.size(); i-- > 0;) {
        const IndexEntry& e = es[i];
        if (e.block == 0 || e.block > nb || seen[e.block]) {
          problems->Add(file, "block " + std::to_string(it.block) + " names block " + std::to_string(e.block) +
                                  (e.block == 0 || e.block > nb ? ", which the file lacks" : " a second time"));
          continue;
        }
        seen[e.block] = true;
        const auto& child = ix.blocks[e.block - 1].entries;
        if (!child.empty()) {
          if (child.front().key != e.key) {
            problems->Add(file, "block " + std::to_string(it.block) + ": the key for block " +
                                    std::to_string(e.block) + " is not that block's first key");
          }
          uint32_t sum = 0;
          for (const auto& c : child) sum += c.count;
          if (e.count != std::min<uint32_t>(sum, 0x7FFF) && e.count != (sum & 0xFFFF)) {
            problems->Add(file, "block " + std::to_string(it.block) + " counts " + std::to_string(e.count) +
                                    " records under block " + std::to_string(e.block) + ", which holds " +
                                    std::to_string(sum));
          }
        }
        stack.push_back({e.block, it.level - 1});
      }
    }
  }
  // Leaves, in order, against the indexed file's blocks.
  if (entries != ix.record_count) {
    problems->Add(file, "the header counts " + std::to_string(ix.record_count) + " entries, the tree holds " +
                            std::to_string(entries));
  }
  if (leaves.size() != data.size()) {
    problems->Add(file, std::to_string(leaves.size()) + " entries index the " + what + "'s " +
                            std::to_string(data.size()) + " blocks");
  }
  const size_t n = std::min(leaves.size(), data.size());
  for (size_t k = 0; k < n; ++k) {
    const IndexEntry& e = *leaves[k];
    const DataBlock& d = data[k];
    if (e.block != d.number) {
      problems->Add(file, "entry " + std::to_string(k + 1) + " names block " + std::to_string(e.block) + " of the " +
                              what + ", where block " + std::to_string(d.number) + " comes");
      continue;
    }
    if (e.count != d.count) {
      problems->Add(file, "entry " + std::to_string(k + 1) + " counts " + std::to_string(e.count) +
                              " records in block " + std::to_string(d.number) + ", which holds " +
                              std::to_string(d.count));
    }
    if (e.key != d.first_key) {
      problems->Add(file, "entry " + std::to_string(k + 1) + " does not hold the first key of block " +
                              std::to_string(d.number));
    }
  }
}

// The .DB's chain links, which the reader does not check backwards.
void VerifyChain(const Image& img, Problems* problems) {
  const size_t hs = img.info().header_size;
  const size_t bs = img.header.block_size;
  std::string block(bs, '\0');
  uint16_t previous = 0;
  for (uint16_t b : img.blocks.chain) {
    std::memcpy(block.data(), img.bytes.data() + hs + (b - 1) * bs, bs);
    if (img.header.key) DecryptDbBlock(block.data(), bs, img.header.key, b);
    const uint16_t prev = GetLE16(block.data() + 2);
    if (prev != previous) {
      problems->Add(img.path, "block " + std::to_string(b) + " links back to block " + std::to_string(prev) +
                                  " instead of block " + std::to_string(previous));
    }
    previous = b;
  }
  if (img.info().record_count != img.count()) {
    problems->Add(img.path, "the header counts " + std::to_string(img.info().record_count) +
                                " records, the blocks hold " + std::to_string(img.count()));
  }
}

void VerifySecondary(platform::Env* env, const Image& img, const Layout& layout, int nk,
                     const IndexFileSet::Secondary& files, Problems* problems) {
  px::SecondaryHeader sh;
  Image x;
  IndexDef def;
  try {
    x = LoadSecondary(env, files.x, &sh);
    def = DefFromSecondary(img, x, sh);
  } catch (const EngineError& e) {
    problems->Add(files.x, e.what() + (e.file().empty() ? 0 : e.file().size() + 2));
    return;
  }
  const XShape shape = ShapeFor(img, def, UnkeyedShape(x.info()) ? 0 : nk);
  const bool layout_ok = shape.fields.size() == x.info().fields.size() && shape.rs == x.rs;
  bool fields_ok = layout_ok;
  for (size_t i = 0; fields_ok && i < shape.fields.size(); ++i) {
    fields_ok = shape.fields[i].type == x.info().fields[i].type && shape.fields[i].size == x.info().fields[i].size;
  }
  if (!fields_ok) {
    problems->Add(files.x, "its fields do not match the table's (the table changed since it was made?)");
    return;
  }
  if (UnkeyedShape(x.info()) != (nk == 0)) {
    problems->Add(files.x, nk ? "it indexes the table as unkeyed, but the table is keyed"
                              : "it indexes the table as keyed, but the table is not keyed");
    return;
  }
  const uint32_t n = x.count();
  if (x.info().record_count != n) {
    problems->Add(files.x, "the header counts " + std::to_string(x.info().record_count) + " records, the blocks hold " +
                               std::to_string(n));
  }
  for (uint32_t i = 1; i < n; ++i) {
    if (shape.spec.Compare(x.rec(i - 1), x.rec(i)) >= 0) {
      problems->Add(files.x, "record " + std::to_string(i + 1) + " is not in order after record " + std::to_string(i));
    }
  }
  if (def.maintained) {
    // Every record of the table once, pointing at its block.
    const std::string expected = SecondaryRecords(img, layout, def, nk, shape);
    std::vector<std::string> want, have;
    for (uint32_t i = 0; i < expected.size() / shape.rs; ++i) want.emplace_back(expected, i * shape.rs, shape.rs);
    for (uint32_t i = 0; i < n; ++i) have.emplace_back(x.rec(i), shape.rs);
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
    if (!missing.empty()) {
      problems->Add(files.x, std::to_string(missing.size()) + " record(s) of the table are not indexed (or not where the index says)");
    }
    if (!extra.empty()) {
      problems->Add(files.x, std::to_string(extra.size()) + " entr" + (extra.size() == 1 ? "y does" : "ies do") +
                                 " not match a record of the table");
    }
  }
  if (files.y.empty()) {
    problems->Add(files.x, "its .Y file is missing");
    return;
  }
  px::IndexFile y;
  try {
    y = px::ParseIndexFile(ReadAll(env, files.y), files.y);
  } catch (const EngineError& e) {
    problems->Add(files.y, e.what() + (e.file().empty() ? 0 : e.file().size() + 2));
    return;
  }
  const bool composite = sh.file_type == px::kCompositeX || sh.file_type == px::kCompositeXMaintained;
  if (y.file_type != (composite ? px::kCompositeY : px::kSecondaryY)) {
    problems->Add(files.y, "file type " + std::to_string(y.file_type) + " does not go with its .X");
  }
  bool key_ok = y.key_fields.size() + 1 == shape.fields.size();
  for (size_t i = 0; key_ok && i < y.key_fields.size(); ++i) {
    key_ok = y.key_fields[i].type == shape.fields[i].type && y.key_fields[i].size == shape.fields[i].size;
  }
  if (!key_ok) {
    problems->Add(files.y, "its key fields are not those of its .X");
    return;
  }
  KeySpec yspec = shape.spec;
  VerifyTree(files.y, y, DataBlocks(x, CurrentLayout(x), shape.key_size), yspec, ".X", problems);
}

}  // namespace

std::vector<std::string> VerifyTableFiles(const std::string& db_path, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  std::vector<std::string> out;
  Problems problems(&out);
  Image img;
  try {
    img = LoadTable(env, db_path);
  } catch (const EngineError& e) {
    out.push_back(e.what());
    return out;
  }
  VerifyChain(img, &problems);
  const IndexFileSet set = FindIndexFiles(db_path);
  const TableInfo& info = img.info();
  const bool keyed_db = info.file_type == px::kKeyedTable && info.key_field_count > 0;
  const Layout layout = CurrentLayout(img);
  int nk = 0;
  if (keyed_db) {
    nk = info.key_field_count;
    const KeySpec spec = PrimarySpec(img, nk);
    for (uint32_t i = 1; i < img.count(); ++i) {
      const int c = spec.Compare(img.rec(i - 1), img.rec(i));
      if (c >= 0) {
        problems.Add(db_path, "record " + std::to_string(i + 1) +
                                  (c == 0 ? " repeats the key of the record before it" : " is out of key order"));
      }
    }
    if (set.primary.empty()) {
      problems.Add(db_path, "the table is keyed on " + std::to_string(nk) + " field(s) but its .PX file is missing");
    } else {
      try {
        const px::IndexFile ix = px::ParseIndexFile(ReadAll(env, set.primary), set.primary);
        bool fields_ok = ix.key_fields.size() == static_cast<size_t>(nk);
        for (int i = 0; fields_ok && i < nk; ++i) {
          fields_ok = ix.key_fields[i].type == info.fields[i].type && ix.key_fields[i].size == info.fields[i].size;
        }
        if (ix.file_type != px::kPrimaryIndex) {
          problems.Add(set.primary, "file type " + std::to_string(ix.file_type) + " is not a primary index");
        } else if (!fields_ok) {
          problems.Add(set.primary, "its key fields are not the table's key fields");
        } else {
          const size_t key_size = img.offsets[nk - 1] + img.field_bytes(nk - 1);
          KeySpec kspec = spec;
          VerifyTree(set.primary, ix, DataBlocks(img, layout, key_size), kspec, "table", &problems);
        }
      } catch (const EngineError& e) {
        problems.Add(set.primary, e.what() + (e.file().empty() ? 0 : e.file().size() + 2));
      }
    }
  } else if (!set.primary.empty()) {
    problems.Add(set.primary, "the table is not keyed, yet it has a primary index file");
  }
  const int x_nk = keyed_db && !set.primary.empty() ? nk : 0;
  for (const auto& s : set.secondary) {
    if (info.level < 4) {
      problems.Add(s.x, "a level 3 table's secondary index is not checked");
      continue;
    }
    VerifySecondary(env, img, layout, x_nk, s, &problems);
  }
  for (const auto& y : set.stray_y) problems.Add(y, "there is no .X file for this index");
  return out;
}

}  // namespace vexo::engine

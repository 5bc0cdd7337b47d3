#include "platform/env.h"
#include "engine/table.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/blob_file.h"
#include "engine/crypt.h"
#include "engine/field_codec.h"
#include "engine/format.h"
#include "engine/index.h"
#include "engine/px_file.h"
#include "platform/error.h"

namespace vexo::engine {

namespace {

using platform::FileLock;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// "name.db" -> "name"; the extension is the part from the last dot.
std::string StemOf(const std::string& file_name) {
  const size_t dot = file_name.find_last_of('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

bool IsHexDigit(char c) {
  c = Upper(c);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Extensions of the index and check files of a table: .PX, .Xnn, .Ynn,
// .XGn, .YGn, .VAL.
bool IsCompanionExtension(std::string_view ext_upper) {
  if (ext_upper == ".PX" || ext_upper == ".VAL") return true;
  if (ext_upper.size() == 4 && (ext_upper[1] == 'X' || ext_upper[1] == 'Y')) {
    if (ext_upper[2] == 'G') return IsHexDigit(ext_upper[3]);
    return IsHexDigit(ext_upper[2]) && IsHexDigit(ext_upper[3]);
  }
  return false;
}

// Files in the table's directory whose stem is the table's (letter case
// not counted) and whose extension passes `want`.
template <typename Pred>
std::vector<std::string> FindBeside(const std::string& db_path, Pred want) {
  std::vector<std::string> found;
  const std::string stem = UpperAscii(StemOf(platform::HostFileNameOf(db_path)));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(platform::HostDirOf(db_path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) continue;
    if (UpperAscii(name.substr(0, dot)) != stem) continue;
    if (!want(UpperAscii(name.substr(dot)))) continue;
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The .MB file of a table: an existing one in any letter case, else the
// name a new one gets (".mb" beside a lower-case ".db", ".MB" otherwise).
std::string MemoPathFor(const std::string& db_path) {
  const auto found = FindBeside(db_path, [](const std::string& ext) { return ext == ".MB"; });
  for (const auto& f : found) {
    if (StemOf(platform::HostFileNameOf(f)) == StemOf(platform::HostFileNameOf(db_path))) return f;
  }
  if (!found.empty()) return found.front();
  const std::string name = platform::HostFileNameOf(db_path);
  const size_t dot = name.find_last_of('.');
  const bool lower = dot != std::string::npos && name.size() > dot + 1 &&
                     name[dot + 1] >= 'a' && name[dot + 1] <= 'z';
  const std::string base = db_path.substr(0, db_path.size() - (name.size() - (dot == std::string::npos ? name.size() : dot)));
  return base + (lower ? ".mb" : ".MB");
}

[[noreturn]] void RethrowIo(const std::string& path, const std::exception& e) {
  // The platform's message already starts with the file's path.
  std::string cause = e.what();
  if (cause.rfind(path + ": ", 0) == 0) cause.erase(0, path.size() + 2);
  if (auto* io = dynamic_cast<const platform::IoError*>(&e)) {
    if (io->errnum() == ENOENT) throw EngineError(Status::NotFound, path, cause);
  }
  throw EngineError(Status::Io, path, cause);
}

std::unique_ptr<FileLock> TakeLock(const std::string& path, FileLock::Mode mode) {
  std::unique_ptr<FileLock> lock;
  try {
    lock = FileLock::TryLock(path, mode);
  } catch (const platform::IoError& e) {
    RethrowIo(path, e);
  }
  if (!lock) throw EngineError(Status::Busy, path, "the table is in use by another program");
  return lock;
}

// Replaces `path` by `bytes`: a new file beside it, synced, locked
// exclusively, then renamed over the old one. The caller gets the lock on
// the new file, taken before the rename so that nobody slips in between.
std::unique_ptr<FileLock> ReplaceLocked(platform::Env* env, const std::string& path, std::string_view bytes) {
  const std::string tmp = platform::TempPathFor(path);
  std::unique_ptr<FileLock> lock;
  try {
    auto out = env->Create(tmp);
    out->Append(bytes);
    out->Sync();
    out->Close();
    env->CopyPermissions(path, tmp);  // a rewritten file keeps its permissions
    lock = FileLock::TryLock(tmp, FileLock::Mode::Exclusive);
    if (!lock) throw EngineError(Status::Busy, path, "another program took the new table file");
    env->Rename(tmp, path);
    env->SyncDir(platform::HostDirOf(path));
  } catch (const EngineError&) {
    try { env->Remove(tmp); } catch (...) {}
    throw;
  } catch (const std::exception& e) {
    try { env->Remove(tmp); } catch (...) {}
    RethrowIo(path, e);
  }
  return lock;
}

struct Row {
  uint16_t block = 0;  // the physical block the row was last written to; 0: new
  std::string data;    // the record bytes as stored (decrypted)
  // Set once the row was changed: the new contents of its blob fields, by
  // field index (empty: null). The blob pointers in `data` are then void.
  std::unique_ptr<std::vector<std::string>> blobs;
};

class ParadoxTable final : public Table {
 public:
  ParadoxTable(std::string path, platform::Env* env, std::unique_ptr<FileLock> lock, DbHeader header,
               DbBlocks blocks)
      : path_(std::move(path)), env_(env), lock_(std::move(lock)) {
    Reset(std::move(header), std::move(blocks));
  }

  // Takes what a table file holds, as read by ParseDbHeader/ReadDbBlocks.
  void Reset(DbHeader header, DbBlocks blocks) {
    offsets_.clear();
    rows_.clear();
    has_blobs_ = false;
    dirty_ = false;
    info_ = std::move(header.info);
    header_ = std::move(header.raw);
    key_ = header.key;
    block_size_ = header.block_size;
    file_blocks_ = header.file_blocks;
    first_free_ = header.first_free_block;
    autoinc_ = info_.auto_increment;
    size_t off = 0;
    for (const auto& f : info_.fields) {
      offsets_.push_back(off);
      off += RecordBytes(f);
      if (IsBlob(f.type)) has_blobs_ = true;
    }
    const size_t rs = info_.record_size;
    rows_.reserve(blocks.records.size() / rs);
    size_t at = 0;
    for (size_t k = 0; k < blocks.chain.size(); ++k) {
      for (size_t i = 0; i < blocks.counts[k]; ++i, at += rs) {
        Row row;
        row.block = blocks.chain[k];
        row.data.assign(blocks.records, at, rs);
        rows_.push_back(std::move(row));
      }
    }
    chain_ = std::move(blocks.chain);
    loose_ = std::move(blocks.loose);
    info_.record_count = static_cast<uint32_t>(rows_.size());
    if (file_blocks_ < MaxChainBlock()) file_blocks_ = MaxChainBlock();
    mb_path_.clear();
    if (has_blobs_) mb_path_ = MemoPathFor(path_);
  }

  ~ParadoxTable() override {
    if (!dirty_) return;
    try {
      Flush();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
  }

  void OpenMemoFile() {
    if (!has_blobs_ || !env_->Exists(mb_path_)) {
      blobs_.reset();
      return;
    }
    try {
      blobs_ = std::make_unique<BlobReader>(env_->OpenForRead(mb_path_), mb_path_, key_);
    } catch (const EngineError&) {
      throw;
    } catch (const std::exception& e) {
      RethrowIo(mb_path_, e);
    }
  }

  const TableInfo& info() const override { return info_; }
  const std::string& path() const override { return path_; }
  uint32_t RecordCount() const override { return static_cast<uint32_t>(rows_.size()); }

  Record ReadRecord(uint32_t n) const override {
    CheckIndex(n);
    const Row& row = rows_[n];
    Record rec;
    rec.reserve(info_.fields.size());
    for (size_t i = 0; i < info_.fields.size(); ++i) {
      const FieldDef& f = info_.fields[i];
      const char* p = row.data.data() + offsets_[i];
      if (!IsBlob(f.type)) {
        rec.push_back(DecodeField(f, p));
      } else if (row.blobs) {
        const std::string& b = (*row.blobs)[i];
        rec.push_back(b.empty() ? Value::Null() : Value::Bytes(b));
      } else {
        rec.push_back(ReadBlob(f, p, n, i));
      }
    }
    return rec;
  }

  void Append(const Record& record) override {
    RequireWritable();
    Row row;
    EncodeRow(record, nullptr, &row);
    rows_.push_back(std::move(row));
    info_.record_count = static_cast<uint32_t>(rows_.size());
    dirty_ = true;
  }

  void Update(uint32_t n, const Record& record) override {
    RequireWritable();
    CheckIndex(n);
    Row row;
    row.block = rows_[n].block;
    EncodeRow(record, &rows_[n], &row);
    rows_[n] = std::move(row);
    dirty_ = true;
  }

  void Delete(uint32_t n) override {
    RequireWritable();
    CheckIndex(n);
    rows_.erase(rows_.begin() + n);
    info_.record_count = static_cast<uint32_t>(rows_.size());
    dirty_ = true;
  }

  void Flush() override;
  void Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) override;

  std::vector<std::string> CompanionFiles() const override {
    // An index file's companions are its table's, not its own.
    if (!IsTableFile()) return {};
    return FindBeside(path_, [](const std::string& ext) { return IsCompanionExtension(ext); });
  }

 private:
  uint16_t MaxChainBlock() const {
    uint16_t m = 0;
    for (uint16_t b : chain_) m = std::max(m, b);
    return m;
  }

  void CheckIndex(uint32_t n) const {
    if (n >= rows_.size()) {
      throw EngineError(Status::InvalidParameter, path_,
                        "record " + std::to_string(n) + " out of range (" + std::to_string(rows_.size()) +
                            " records)");
    }
  }

  bool IsTableFile() const { return info_.file_type == 0 || info_.file_type == 2; }

  void RequireWritable() const {
    if (!IsTableFile()) {
      throw EngineError(Status::ReadOnly, path_,
                        "the file is a secondary index (file type " + std::to_string(info_.file_type) +
                            "); it is rebuilt with its table's indexes, not changed as a table");
    }
    if (!lock_ || lock_->mode() != FileLock::Mode::Exclusive) {
      throw EngineError(Status::ReadOnly, path_,
                        "the table is open for reading only; changes need it opened exclusively");
    }
  }

  std::string Where(uint32_t n, size_t field) const {
    return "record " + std::to_string(n + 1) + ", field \"" + info_.fields[field].name + "\"";
  }

  Value ReadBlob(const FieldDef& f, const char* p, uint32_t n, size_t field) const {
    const BlobRef ref = ReadBlobRef(f, p);
    if (ref.length == 0) return Value::Null();
    const size_t leader = LeaderSize(f);
    const bool graphic = f.type == FieldType::Graphic;
    size_t size = ref.length;
    if (graphic && ref.block_offset != 0) {
      if (size < kGraphicPrefix) {
        throw EngineError(Status::Corrupt, path_,
                          Where(n, field) + ": graphic of " + std::to_string(size) + " bytes lacks its prefix");
      }
      size -= kGraphicPrefix;
    }
    // Data that fits in the leader is read from there, as every reader does.
    if (size <= leader) return Value::Bytes(std::string(p, size));
    if (ref.block_offset == 0) {
      throw EngineError(Status::Corrupt, path_,
                        Where(n, field) + ": a blob of " + std::to_string(ref.length) +
                            " bytes is said to be in the record, whose field holds only " + std::to_string(leader));
    }
    if (!blobs_) {
      throw EngineError(Status::NotFound, mb_path_, Where(n, field) + ": the memo file of the table is missing");
    }
    std::string data = blobs_->Read(ref, Where(n, field));
    if (graphic) data.erase(0, kGraphicPrefix);
    return Value::Bytes(std::move(data));
  }

  void EncodeRow(const Record& record, const Row* old, Row* row) {
    const size_t nf = info_.fields.size();
    if (record.size() != nf) {
      throw EngineError(Status::InvalidParameter, path_,
                        "a record of this table has " + std::to_string(nf) + " fields, not " +
                            std::to_string(record.size()));
    }
    row->data.assign(info_.record_size, '\0');
    if (has_blobs_) row->blobs = std::make_unique<std::vector<std::string>>(nf);
    uint32_t autoinc = autoinc_;
    for (size_t i = 0; i < nf; ++i) {
      const FieldDef& f = info_.fields[i];
      char* p = row->data.data() + offsets_[i];
      const Value& v = record[i];
      if (IsBlob(f.type)) {
        if (v.is_null()) continue;
        if (v.kind != Value::Kind::Bytes) {
          throw EngineError(Status::InvalidParameter, path_,
                            "field \"" + f.name + "\" (" + FieldTypeName(f.type) + "): expects bytes");
        }
        (*row->blobs)[i] = v.s;
        continue;
      }
      if (f.type == FieldType::AutoInc && v.is_null()) {
        if (old) {
          std::memcpy(p, old->data.data() + offsets_[i], 4);
          continue;
        }
        if (autoinc >= 2147483647u) {
          throw EngineError(Status::InvalidParameter, path_, "field \"" + f.name + "\": autoincrement exhausted");
        }
        EncodeField(f, Value::Int(static_cast<int64_t>(++autoinc)), p, path_);
        continue;
      }
      EncodeField(f, v, p, path_);
      if (f.type == FieldType::AutoInc && v.kind == Value::Kind::Int && v.i > static_cast<int64_t>(autoinc)) {
        autoinc = static_cast<uint32_t>(v.i);
      }
    }
    autoinc_ = autoinc;
  }

  // Puts the rows in the order of the primary key; KeyViolation, with the
  // rows as they were, when two share a key.
  void SortByKey() {
    std::vector<const char*> records;
    records.reserve(rows_.size());
    for (const Row& row : rows_) records.push_back(row.data.data());
    const std::vector<uint32_t> order = PrimaryKeyOrder(info_, records, path_);
    bool moved = false;
    for (size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != i;
    if (!moved) return;
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    for (uint32_t i : order) sorted.push_back(std::move(rows_[i]));
    rows_ = std::move(sorted);
  }

  // Writes the .DB image with `companions` as one group, moving the lock
  // to the new file, and takes what the image holds.
  void CommitImage(std::string image, std::vector<std::pair<std::string, std::string>> companions);

  // Writes the blobs of changed rows; returns the rows' new record bytes.
  std::vector<std::pair<size_t, std::string>> StoreBlobs();
  void WriteMemoFile(const BlobAppender& appender, uint16_t mod, uint64_t old_size, uint64_t base);

  std::string path_;
  std::string mb_path_;
  platform::Env* env_;
  std::unique_ptr<FileLock> lock_;
  TableInfo info_;
  std::string header_;
  uint32_t key_ = 0;
  size_t block_size_ = 0;
  uint16_t file_blocks_ = 0;
  uint16_t first_free_ = 0;
  uint32_t autoinc_ = 0;
  bool has_blobs_ = false;
  bool dirty_ = false;
  std::vector<size_t> offsets_;
  std::vector<uint16_t> chain_;
  std::vector<std::pair<uint16_t, std::string>> loose_;
  std::vector<Row> rows_;
  std::unique_ptr<BlobReader> blobs_;
};

std::vector<std::pair<size_t, std::string>> ParadoxTable::StoreBlobs() {
  std::vector<std::pair<size_t, std::string>> changed;
  const uint64_t old_size = blobs_ ? blobs_->size() : 0;
  const uint64_t base = old_size == 0 ? kMbBlock : (old_size + kMbBlock - 1) / kMbBlock * kMbBlock;
  uint16_t mod = static_cast<uint16_t>((blobs_ ? blobs_->mod_count() : 0) + 1);
  if (mod == 0) mod = 1;
  BlobAppender appender(base, mod);
  for (size_t r = 0; r < rows_.size(); ++r) {
    const Row& row = rows_[r];
    if (!row.blobs) continue;
    std::string data = row.data;
    for (size_t i = 0; i < info_.fields.size(); ++i) {
      const FieldDef& f = info_.fields[i];
      if (!IsBlob(f.type)) continue;
      char* p = data.data() + offsets_[i];
      std::memset(p, 0, f.size);
      const std::string& value = (*row.blobs)[i];
      if (value.empty()) continue;
      const size_t leader = LeaderSize(f);
      BlobRef ref;
      if (f.type != FieldType::Graphic && value.size() <= leader) {
        ref.length = static_cast<uint32_t>(value.size());
      } else {
        try {
          const bool graphic = f.type == FieldType::Graphic;
          ref = appender.Add(graphic ? GraphicPrefix(value.size()) + value : value, graphic);
        } catch (const EngineError& e) {
          throw EngineError(e.status(), mb_path_, Where(static_cast<uint32_t>(r), i) + ": " + e.what());
        }
      }
      std::memcpy(p, value.data(), std::min(leader, value.size()));
      WriteBlobRef(f, p, ref);
    }
    changed.emplace_back(r, std::move(data));
  }
  if (!appender.bytes().empty()) WriteMemoFile(appender, mod, old_size, base);
  return changed;
}

// The new .MB is the old one, byte for byte, with the new blocks behind it:
// the old .DB stays valid with it, so a crash between the two renames
// leaves a consistent table.
void ParadoxTable::WriteMemoFile(const BlobAppender& appender, uint16_t mod, uint64_t old_size, uint64_t base) {
  const std::string tmp = platform::TempPathFor(mb_path_);
  try {
    auto out = env_->Create(tmp);
    if (old_size == 0) {
      std::string head = NewMbHeader(mod);
      if (key_) EncryptMbBytes(head.data(), head.size(), key_);
      out->Append(head);
    } else {
      constexpr size_t kPiece = 1 << 20;
      for (uint64_t at = 0; at < old_size; at += kPiece) {
        std::string piece = blobs_->ReadStored(at, static_cast<size_t>(std::min<uint64_t>(kPiece, old_size - at)));
        if (at == 0 && piece.size() >= 256) {
          // The header counts modifications; the new blobs carry the count.
          if (key_) DecryptMbBytes(piece.data(), 256, key_);
          if (piece[0] == 0) PutLE16(piece.data() + 3, mod);
          if (key_) EncryptMbBytes(piece.data(), 256, key_);
        }
        out->Append(piece);
      }
      if (base > old_size) out->Append(std::string(static_cast<size_t>(base - old_size), '\0'));
    }
    std::string tail = appender.bytes();
    if (key_) EncryptMbBytes(tail.data(), tail.size(), key_);
    out->Append(tail);
    out->Sync();
    out->Close();
    env_->CopyPermissions(mb_path_, tmp);
    env_->Rename(tmp, mb_path_);
    env_->SyncDir(platform::HostDirOf(mb_path_));
  } catch (const EngineError&) {
    try { env_->Remove(tmp); } catch (...) {}
    throw;
  } catch (const std::exception& e) {
    try { env_->Remove(tmp); } catch (...) {}
    RethrowIo(mb_path_, e);
  }
  OpenMemoFile();
}

void ParadoxTable::Flush() {
  if (!dirty_) return;
  RequireWritable();
  // Index files beside the table are written anew with it; a keyed table
  // (one with its .PX) has its records put back in key order first, so that
  // a key violation stops the write before any file changes.
  const IndexFileSet indexes = FindIndexFiles(path_);
  const bool indexed = !indexes.primary.empty() || !indexes.secondary.empty();
  if (indexed && info_.file_type == 0 && info_.key_field_count > 0 && !indexes.primary.empty()) SortByKey();
  auto changed = StoreBlobs();
  auto data_of = [&](size_t r, size_t* next_changed) -> const std::string& {
    if (*next_changed < changed.size() && changed[*next_changed].first == r) return changed[(*next_changed)++].second;
    return rows_[r].data;
  };

  const size_t rs = info_.record_size;
  const size_t capacity = (block_size_ - kBlockHeader) / rs;
  const size_t n = rows_.size();

  // Keep every row in the block it came from, so that indexes that point at
  // blocks stay right after updates; new rows go to the end of the chain.
  // When a block would be left empty, or rows are out of chain order, the
  // table is written anew from block 1 on.
  std::vector<uint16_t> chain = chain_;
  std::vector<uint16_t> row_block(n, 0);
  bool keep = !chain.empty();
  if (keep) {
    std::vector<size_t> position(65536, SIZE_MAX);
    for (size_t k = 0; k < chain.size(); ++k) position[chain[k]] = k;
    std::vector<size_t> count(chain.size(), 0);
    size_t at = 0;
    size_t r = 0;
    for (; r < n && rows_[r].block != 0; ++r) {
      const size_t k = position[rows_[r].block];
      if (k == SIZE_MAX || k < at) {
        keep = false;
        break;
      }
      at = k;
      ++count[k];
      row_block[r] = rows_[r].block;
    }
    for (size_t c : count) {
      if (c == 0) keep = false;
    }
    if (keep) {
      size_t room = capacity - count.back();
      uint32_t next_number = file_blocks_;
      for (; r < n; ++r) {
        if (rows_[r].block != 0) {
          keep = false;
          break;
        }
        if (room == 0) {
          if (++next_number > 0xFFFF) {
            keep = false;
            break;
          }
          chain.push_back(static_cast<uint16_t>(next_number));
          room = capacity;
        }
        row_block[r] = chain.back();
        --room;
      }
    }
  }
  uint32_t file_blocks = 0;
  if (keep) {
    file_blocks = file_blocks_;
    for (uint16_t b : chain) file_blocks = std::max<uint32_t>(file_blocks, b);
  } else {
    const size_t blocks = (n + capacity - 1) / capacity;
    if (blocks > 0xFFFF) {
      throw EngineError(Status::InvalidParameter, path_,
                        std::to_string(n) + " records do not fit in 65535 blocks of " +
                            std::to_string(block_size_) + " bytes");
    }
    chain.clear();
    for (size_t b = 1; b <= blocks; ++b) chain.push_back(static_cast<uint16_t>(b));
    for (size_t r = 0; r < n; ++r) row_block[r] = static_cast<uint16_t>(r / capacity + 1);
    file_blocks = static_cast<uint32_t>(blocks);
  }

  std::string header = header_;
  char* h = header.data();
  PutLE32(h + dbh::kRecordCount, static_cast<uint32_t>(n));
  PutLE16(h + dbh::kBlocksInUse, static_cast<uint16_t>(chain.size()));
  PutLE16(h + dbh::kFileBlocks, static_cast<uint16_t>(file_blocks));
  PutLE16(h + dbh::kFirstBlock, chain.empty() ? 0 : chain.front());
  PutLE16(h + dbh::kLastBlock, chain.empty() ? 0 : chain.back());
  PutLE16(h + dbh::kMaxBlocks, static_cast<uint16_t>(file_blocks));
  PutLE32(h + dbh::kAutoInc, autoinc_);
  PutLE16(h + dbh::kFirstFreeBlock, keep ? first_free_ : 0);
  h[dbh::kChangeCount1] = static_cast<char>(h[dbh::kChangeCount1] + 1);

  std::string image = header;
  image.resize(header.size() + static_cast<size_t>(file_blocks) * block_size_, '\0');
  auto block_at = [&](uint16_t b) { return image.data() + header.size() + (b - 1) * block_size_; };
  if (keep) {
    for (const auto& [b, raw] : loose_) {
      if (b <= file_blocks) std::memcpy(block_at(b), raw.data(), block_size_);
    }
  }
  size_t r = 0, next_changed = 0;
  for (size_t k = 0; k < chain.size(); ++k) {
    char* block = block_at(chain[k]);
    PutLE16(block, k + 1 < chain.size() ? chain[k + 1] : 0);
    PutLE16(block + 2, k > 0 ? chain[k - 1] : 0);
    size_t count = 0;
    char* p = block + kBlockHeader;
    for (; r < n && row_block[r] == chain[k]; ++r, ++count, p += rs) {
      std::memcpy(p, data_of(r, &next_changed).data(), rs);
    }
    PutLE16(block + 4, static_cast<uint16_t>(static_cast<int>(count) * static_cast<int>(rs) - static_cast<int>(rs)));
    if (key_) EncryptDbBlock(block, block_size_, key_, chain[k]);
  }

  if (indexed) {
    auto companions = IndexFilesForImage(path_, &image, env_);
    if (!companions.empty()) {
      CommitImage(std::move(image), std::move(companions));
      return;
    }
  }
  lock_ = ReplaceLocked(env_, path_, image);

  // Written: the rows now live where the new file has them.
  for (auto& [row, data] : changed) {
    rows_[row].data = std::move(data);
    rows_[row].blobs.reset();
  }
  for (size_t i = 0; i < n; ++i) rows_[i].block = row_block[i];
  if (!keep) loose_.clear();
  chain_ = std::move(chain);
  file_blocks_ = static_cast<uint16_t>(file_blocks);
  if (!keep) first_free_ = 0;
  header_ = std::move(header);
  info_.auto_increment = autoinc_;
  info_.record_count = static_cast<uint32_t>(n);
  dirty_ = false;
}

void ParadoxTable::CommitImage(std::string image, std::vector<std::pair<std::string, std::string>> companions) {
  DbHeader header = ParseDbHeader(image, path_);
  DbBlocks blocks = ReadDbBlocks(image, header, header.key, path_);
  if (header.key != key_) {
    throw EngineError(Status::InvalidParameter, path_, "the new table file is not encrypted as the table is");
  }
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(companions.size() + 1);
  files.emplace_back(path_, std::move(image));
  for (auto& c : companions) files.push_back(std::move(c));
  px::CommitLock lock;
  lock.mode = lock_ ? lock_->mode() : FileLock::Mode::Exclusive;
  px::CommitFiles(env_, files, {}, &lock);
  lock_ = std::move(lock.taken);
  Reset(std::move(header), std::move(blocks));
  OpenMemoFile();
}

void ParadoxTable::Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) {
  RequireWritable();
  if (dirty_) {
    throw EngineError(Status::InvalidParameter, path_, "the table has changes not yet written; flush it first");
  }
  for (const auto& c : companions) {
    if (c.first == path_) throw EngineError(Status::InvalidParameter, path_, "the table file is given twice");
  }
  CommitImage(std::move(image), companions);
}

std::unique_ptr<ParadoxTable> Load(const std::string& path, platform::Env* env, std::unique_ptr<FileLock> lock,
                                   std::string_view bytes, const OpenOptions& options) {
  DbHeader header = ParseDbHeader(bytes, path);
  uint32_t key = header.key;
  if (key != 0 && !options.ignore_password) {
    if (options.password.empty()) {
      throw EngineError(Status::BadPassword, path, "the table is encrypted and no password was given");
    }
    if (PasswordKey(options.password) != key) {
      throw EngineError(Status::BadPassword, path, "the table is encrypted and the password given is wrong");
    }
  }
  DbBlocks blocks = ReadDbBlocks(bytes, header, key, path);
  auto table = std::make_unique<ParadoxTable>(path, env, std::move(lock), std::move(header), std::move(blocks));
  table->OpenMemoFile();
  return table;
}

}  // namespace

std::unique_ptr<Table> Table::Open(const std::string& path, const OpenOptions& options) {
  platform::Env* env = options.env ? options.env : platform::Env::Default();
  std::string bytes;
  std::unique_ptr<FileLock> lock;
  try {
    if (!env->Exists(path)) throw EngineError(Status::NotFound, path, "no such table");
    if (options.lock) lock = TakeLock(path, options.lock_mode);
    bytes = platform::ReadFileToString(env, path);
  } catch (const EngineError&) {
    throw;
  } catch (const std::exception& e) {
    RethrowIo(path, e);
  }
  return Load(path, env, std::move(lock), bytes, options);
}

std::unique_ptr<Table> Table::Create(const std::string& path, const TableSpec& spec, const OpenOptions& options) {
  platform::Env* env = options.env ? options.env : platform::Env::Default();
  const uint32_t key = PasswordKey(spec.password);
  const std::string header = BuildDbHeader(spec, platform::HostFileNameOf(path), key, path);
  std::unique_ptr<FileLock> old_lock;
  try {
    if (env->Exists(path)) old_lock = TakeLock(path, FileLock::Mode::Exclusive);
  } catch (const EngineError&) {
    throw;
  } catch (const std::exception& e) {
    RethrowIo(path, e);
  }
  bool blobs = false;
  for (const auto& f : spec.fields) blobs = blobs || IsBlob(f.type);
  if (blobs) {
    const std::string mb_path = MemoPathFor(path);
    std::string mb = NewMbHeader(1);
    if (key) EncryptMbBytes(mb.data(), mb.size(), key);
    try {
      platform::AtomicWriteFile(env, mb_path, mb);
    } catch (const std::exception& e) {
      RethrowIo(mb_path, e);
    }
  }
  auto lock = ReplaceLocked(env, path, header);
  OpenOptions own = options;
  own.password = spec.password;
  own.ignore_password = false;
  return Load(path, env, std::move(lock), header, own);
}

}  // namespace vexo::engine

// Checking a table and its index files against each other.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "engine/files/options.h"
#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/memo_file.h"
#include "engine/format/status.h"
#include "engine/index/build.h"
#include "engine/index/definition.h"
#include "engine/index/image.h"
#include "engine/index/index.h"
#include "engine/index/key_order.h"
#include "platform/coding.h"

namespace vexo::engine {

namespace {

// Runs `read`, whose failure the verifier reports as a problem rather than
// throws: a damaged file as the reader says it, an I/O failure as the
// engine says it. Empty when the read went through.
template <class F>
std::optional<EngineError> FailureOf(F&& read) {
  try {
    read();
    return std::nullopt;
  } catch (const EngineError& e) {
    return e;
  } catch (const platform::IoError& e) {
    return FromIoError(e);
  }
}

using px::IndexEntry;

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

// The blocks' links on and back, which must agree.
void VerifyLinks(const std::string& file, const px::IndexFile& ix, Problems* problems) {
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
}

// The entry `e` of tree block `parent` against the block it names.
void VerifyChild(const std::string& file, const px::IndexFile& ix, uint16_t parent, const IndexEntry& e,
                 Problems* problems) {
  const auto& child = ix.blocks[e.block - 1].entries;
  if (child.empty()) return;
  if (child.front().key != e.key) {
    problems->Add(file, "block " + std::to_string(parent) + ": the key for block " + std::to_string(e.block) +
                            " is not that block's first key");
  }
  uint32_t sum = 0;
  for (const auto& c : child) sum += c.count;
  if (e.count != std::min<uint32_t>(sum, 0x7FFF) && e.count != (sum & 0xFFFF)) {
    problems->Add(file, "block " + std::to_string(parent) + " counts " + std::to_string(e.count) +
                            " records under block " + std::to_string(e.block) + ", which holds " +
                            std::to_string(sum));
  }
}

// Walks the tree from its root, depth first, leftmost first, so that the
// leaves come out in key order; counts every entry on the way. False when
// there is no tree to walk.
bool WalkTree(const std::string& file, const px::IndexFile& ix, const KeySpec& key_order,
              std::vector<const IndexEntry*>* leaves, uint32_t* entries, Problems* problems) {
  const size_t nb = ix.blocks.size();
  if (ix.root == 0 || ix.root > nb) {
    problems->Add(file, "the root block " + std::to_string(ix.root) + " is not a block of the file");
    return false;
  }
  if (ix.levels > 16) {
    problems->Add(file, "the header counts " + std::to_string(ix.levels) + " levels");
    return false;
  }
  std::vector<bool> seen(nb + 1, false);
  struct Item {
    uint16_t block;
    int level;
  };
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
    *entries += static_cast<uint32_t>(es.size());
    for (size_t i = 1; i < es.size(); ++i) {
      if (key_order.Compare(es[i - 1].key.data(), es[i].key.data()) >= 0) {
        problems->Add(file, "block " + std::to_string(it.block) + ": entry " + std::to_string(i + 1) +
                                " is not above the entry before it");
      }
    }
    if (it.level == 1) {
      for (const auto& e : es) leaves->push_back(&e);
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
      VerifyChild(file, ix, it.block, e, problems);
      stack.push_back({e.block, it.level - 1});
    }
  }
  return true;
}

// The leaves, in order, against the indexed file's blocks.
void VerifyLeaves(const std::string& file, const px::IndexFile& ix, const std::vector<const IndexEntry*>& leaves,
                  uint32_t entries, const std::vector<DataBlock>& data, const char* what, Problems* problems) {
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

// Checks the tree of an index-form file against the blocks it indexes.
void VerifyTree(const std::string& file, const px::IndexFile& ix, const std::vector<DataBlock>& data,
                const KeySpec& key_order, const char* what, Problems* problems) {
  VerifyLinks(file, ix, problems);
  std::vector<const IndexEntry*> leaves;
  uint32_t entries = 0;
  if (ix.levels == 0) {
    if (!data.empty()) problems->Add(file, std::string("the index is empty but the ") + what + " has records");
  } else if (!WalkTree(file, ix, key_order, &leaves, &entries, problems)) {
    return;
  }
  VerifyLeaves(file, ix, leaves, entries, data, what, problems);
}

std::string Blocks(size_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// The header's counts of blocks, which other readers trust to find the
// records, against the file and the chain. Tables Paradox wrote may end at
// half of their last block; a file that holds less of it than that has lost
// its end, or the header's block size is wrong.
void VerifyBlockCounts(const Image& img, Problems* problems) {
  const size_t hs = img.info().header_size;
  const size_t bs = img.header.block_size;
  const size_t data_bytes = img.bytes.size() > hs ? img.bytes.size() - hs : 0;
  const size_t held = (data_bytes + bs - 1) / bs;
  if (data_bytes % bs != 0 && data_bytes % bs < bs / 2) {
    problems->Add(img.path, "block " + std::to_string(held) + " is cut short by the end of the file (it holds " +
                                std::to_string(data_bytes % bs) + " of its " + std::to_string(bs) + " bytes)");
  }
  if (img.header.file_blocks != held) {
    problems->Add(img.path, "the header counts " + Blocks(img.header.file_blocks) + " in the file, the file holds " +
                                std::to_string(held));
  }
  const std::vector<uint16_t>& chain = img.blocks.chain;
  if (img.header.blocks_in_use != chain.size()) {
    problems->Add(img.path, "the header counts " + Blocks(img.header.blocks_in_use) + " in use, the chain holds " +
                                std::to_string(chain.size()));
  }
  const uint16_t last = chain.empty() ? 0 : chain.back();
  const uint16_t last_in_header = DecodeHeaderFields(img.header.raw).last_block;
  if (last_in_header != last) {
    problems->Add(img.path, "the header names block " + std::to_string(last_in_header) +
                                " as the last of the chain, which ends at block " + std::to_string(last));
  }
}

// The .DB's chain links, which the reader does not check backwards.
void VerifyChain(const Image& img, Problems* problems) {
  const size_t hs = img.info().header_size;
  const size_t bs = img.header.block_size;
  std::string block(bs, '\0');
  uint16_t previous = 0;
  for (uint16_t b : img.blocks.chain) {
    // The last block may be cut short by the end of the file (the reader
    // takes it when its records are there): copy what there is.
    const size_t at = hs + static_cast<size_t>(b - 1) * bs;
    const size_t present = at < img.bytes.size() ? std::min(bs, img.bytes.size() - at) : 0;
    std::fill(block.begin(), block.end(), '\0');
    std::memcpy(block.data(), img.bytes.data() + at, present);
    if (img.header.key) DecryptDbBlock(block.data(), present / 256 * 256, img.header.key, b);
    const char* stored = img.bytes.data() + std::min(at, img.bytes.size());
    if (std::all_of(stored, stored + present, [](char c) { return c == 0; }) &&
        (img.blocks.chain.size() > 1 || img.info().record_count != 1)) {
      problems->Add(img.path, "block " + std::to_string(b) +
                                  " was never written (all zero bytes), yet the chain takes it as one blank record");
    }
    const uint16_t prev = platform::DecodeFixed16(block.data() + dbb::kPrevious);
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
  VerifyBlockCounts(img, problems);
}

// Stored values no reader can take (a time past the end of a day, a
// logical byte that is neither false nor true): repair sets such records
// apart.
void VerifyValues(const Image& img, Problems* problems) {
  const TableInfo& info = img.info();
  for (uint32_t r = 0; r < img.count(); ++r) {
    const char* rec = img.rec(r);
    for (size_t i = 0; i < info.fields.size(); ++i) {
      const std::string fault = ValueFault(info.fields[i], rec + img.offsets[i]);
      if (!fault.empty()) problems->Add(img.path, RecordFieldPlace(r, info.fields[i]) + ": " + fault);
    }
  }
}

// The .MB: its header, and the block each blob pointer names, read as a
// reader reads it (its type, length and modification number agreeing with
// the pointer). Values the record holds whole need no .MB.
void VerifyMemo(platform::Env* env, const Image& img, Problems* problems) {
  const TableInfo& info = img.info();
  std::vector<size_t> blob_fields;
  for (size_t i = 0; i < info.fields.size(); ++i) {
    if (IsBlob(info.fields[i].type)) blob_fields.push_back(i);
  }
  if (blob_fields.empty()) return;
  const std::string mb_path = FindMemoFile(img.path, env);
  std::unique_ptr<BlobReader> blobs;
  bool missing = false;
  const auto failed = FailureOf([&] {
    if (env->Exists(mb_path)) {
      blobs = std::make_unique<BlobReader>(env->OpenForRead(mb_path), mb_path, img.header.key);
    } else {
      missing = true;
    }
  });
  if (failed) {
    problems->Add(mb_path, failed->detail());
    return;
  }
  if (blobs && !blobs->header_fault().empty()) {
    problems->Add(mb_path, blobs->header_fault());
    return;
  }
  for (uint32_t r = 0; r < img.count(); ++r) {
    const char* rec = img.rec(r);
    for (size_t i : blob_fields) {
      const FieldDef& f = info.fields[i];
      const BlobRef ref = ReadBlobRef(f, rec + img.offsets[i]);
      if (ref.length == 0) continue;
      const std::string where = "record " + std::to_string(r + 1) + ", field \"" + f.name + "\"";
      const bool graphic = f.type == FieldType::Graphic && ref.block_offset != 0;
      if (graphic && ref.length < kGraphicPrefix) {
        problems->Add(img.path, where + ": graphic of " + std::to_string(ref.length) + " bytes lacks its prefix");
        continue;
      }
      if ((graphic ? ref.length - kGraphicPrefix : ref.length) <= LeaderSize(f)) continue;
      if (ref.block_offset == 0) {
        problems->Add(img.path, where + ": a blob of " + std::to_string(ref.length) +
                                    " bytes is said to be in the record, whose field holds only " +
                                    std::to_string(LeaderSize(f)));
      } else if (missing) {
        problems->Add(mb_path, where + ": the blob's memo file is missing");
        return;
      } else {
        try {
          (void)blobs->Read(ref, where);
        } catch (const EngineError& e) {
          problems->Add(e.file(), e.detail());
        }
      }
    }
  }
}

void VerifySecondary(const Options& options, const Image& img, const Layout& layout, int nk,
                     const IndexFileSet::Secondary& files, Problems* problems) {
  px::SecondaryHeader sh;
  Image x;
  IndexDef def;
  if (const auto failed = FailureOf([&] {
        x = LoadSecondary(options.env, files.x, &sh);
        def = DefFromSecondary(img, x, sh);
      })) {
    problems->Add(files.x, failed->detail());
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
    if (shape.key_order.Compare(x.rec(i - 1), x.rec(i)) >= 0) {
      problems->Add(files.x, "record " + std::to_string(i + 1) + " is not in order after record " + std::to_string(i));
    }
  }
  if (def.maintained) {
    // Every record of the table once, pointing at its block. The text of a
    // case-insensitive index counts in any letter case: Paradox's files
    // hold it upper-cased, our earlier ones as the record has it, and
    // Paradox adds upper-cased entries to those.
    const std::string expected = SecondaryRecords(options, img, layout, def, nk, shape);
    std::vector<std::string> want, have;
    for (uint32_t i = 0; i < expected.size() / shape.rs; ++i) want.emplace_back(expected, i * shape.rs, shape.rs);
    for (uint32_t i = 0; i < n; ++i) {
      have.emplace_back(x.rec(i), shape.rs);
      shape.key_order.RaiseCase(have.back().data());
    }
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
  if (const auto failed = FailureOf([&] { y = px::ParseIndexFile(ReadWholeFile(options.env, files.y), files.y); })) {
    problems->Add(files.y, failed->detail());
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
  KeySpec y_order = shape.key_order;
  VerifyTree(files.y, y, DataBlocks(x, CurrentLayout(x), shape.key_size), y_order, ".X", problems);
}

}  // namespace

std::vector<std::string> VerifyTableFiles(const std::string& db_path, const Options& options, bool index_files) {
  return WithIoErrors([&] {
    platform::Env* env = RequireEnv(options.env, db_path);
    std::vector<std::string> out;
    Problems problems(&out);
    Image img;
    // The chain check reads the blocks as stored: the file is kept.
    if (const auto failed = FailureOf([&] { img = TableImage(db_path, ReadWholeFile(env, db_path)); })) {
      out.push_back(failed->what());
      return out;
    }
    VerifyChain(img, &problems);
    VerifyValues(img, &problems);
    VerifyMemo(env, img, &problems);
    const IndexFileSet set = index_files ? FindIndexFiles(db_path, env) : IndexFileSet{};
    const TableInfo& info = img.info();
    const bool keyed_db = info.file_type == px::kKeyedTable && info.key_field_count > 0;
    const Layout layout = CurrentLayout(img);
    int nk = 0;
    if (keyed_db) {
      nk = info.key_field_count;
      const KeySpec key_order = PrimaryKeySpec(img.info(), nk);
      for (uint32_t i = 1; i < img.count(); ++i) {
        const int c = key_order.Compare(img.rec(i - 1), img.rec(i));
        if (c >= 0) {
          problems.Add(db_path, "record " + std::to_string(i + 1) +
                                    (c == 0 ? " repeats the key of the record before it" : " is out of key order"));
        }
      }
      if (!index_files) {
        // A copy without its index files: the key order above is all there is to check.
      } else if (set.primary.empty()) {
        problems.Add(db_path, "the table is keyed on " + std::to_string(nk) + " field(s) but its .PX file is missing");
      } else {
        const auto failed = FailureOf([&] {
          const px::IndexFile ix = px::ParseIndexFile(ReadWholeFile(env, set.primary), set.primary);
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
            KeySpec tree_order = key_order;
            VerifyTree(set.primary, ix, DataBlocks(img, layout, key_size), tree_order, "table", &problems);
          }
        });
        if (failed) problems.Add(set.primary, failed->detail());
      }
    } else if (!set.primary.empty()) {
      problems.Add(set.primary, "the table is not keyed, yet it has a primary index file");
    }
    // Secondary indexes point by the header's key, .PX or not.
    const int x_nk = keyed_db ? nk : 0;
    for (const auto& s : set.secondary) {
      if (info.level < 4) {
        problems.Add(s.x, "a level 3 table's secondary index is not checked");
        continue;
      }
      VerifySecondary(options, img, layout, x_nk, s, &problems);
    }
    for (const auto& y : set.stray_y) problems.Add(y, "there is no .X file for this index");
    return out;
  });
}

}  // namespace vexo::engine

// Finding records by key through a table's index files.
#include <cstring>

#include "engine/files/options.h"
#include "engine/files/file_io.h"
#include "engine/format/field_codec.h"
#include "engine/format/status.h"
#include "engine/index/build.h"
#include "engine/index/definition.h"
#include "engine/index/image.h"
#include "engine/index/index.h"
#include "engine/index/key_order.h"
#include "platform/path.h"

namespace vexo::engine {

namespace {

using px::IndexEntry;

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
bool Descend(const px::IndexFile& ix, const KeySpec& key_order, size_t nparts, const char* key,
             std::vector<uint16_t>* data_blocks_from) {
  if (ix.levels == 0 || ix.root == 0 || ix.root > ix.blocks.size()) return ix.levels == 0;
  uint16_t b = ix.root;
  for (int level = ix.levels; level >= 1; --level) {
    const auto& entries = ix.blocks[b - 1].entries;
    if (entries.empty()) return false;
    size_t pick = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
      if (key_order.Compare(entries[i].key.data(), key, nparts) < 0) pick = i;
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
  return WithIoErrors([&] {
    env = RequireEnv(env, db_path);
    const Image img = LoadTable(env, db_path);
    const IndexFileSet set = FindIndexFiles(db_path, env);
    if (!Keyed(img)) throw EngineError(Status::NotFound, db_path, "the table has no primary index");
    if (set.primary.empty()) {
      throw EngineError(Status::NotFound, db_path, "the table is keyed but its .PX file is missing");
    }
    const int nk = img.info().key_field_count;
    const std::vector<FieldDef> kf(img.info().fields.begin(), img.info().fields.begin() + nk);
    std::string wanted = EncodeKey(kf, key, db_path);
    const size_t nparts = key.size();
    const px::IndexFile ix = px::ParseIndexFile(ReadWholeFile(env, set.primary), set.primary);
    const KeySpec key_order = PrimaryKeySpec(img.info(), nk);
    wanted.resize(img.rs, '\0');
    std::vector<uint16_t> start;
    if (!Descend(ix, key_order, nparts, wanted.data(), &start)) {
      throw EngineError(Status::Corrupt, set.primary, "the index tree cannot be walked");
    }
    std::vector<uint32_t> out;
    if (start.empty()) return out;
    const Layout layout = CurrentLayout(img);
    size_t k = 0;
    while (k < layout.chain.size() && layout.chain[k] != start.front()) ++k;
    if (k == layout.chain.size()) throw EngineError(Status::Corrupt, set.primary, "the index names a block outside the table");
    for (uint32_t p = layout.first[k]; p < layout.order.size(); ++p) {
      const int c = key_order.Compare(img.rec(p), wanted.data(), nparts);
      if (c > 0) break;
      if (c == 0) out.push_back(p);
    }
    return out;
  });
}

std::vector<uint32_t> FindByIndex(const std::string& db_path, const std::string& index_name, const Record& key,
                                  platform::Env* env) {
  return WithIoErrors([&] {
    env = RequireEnv(env, db_path);
    const Image img = LoadTable(env, db_path);
    const IndexFileSet set = FindIndexFiles(db_path, env);
    const std::vector<Secondary> secs = ReadSecondaries(env, img, set);
    const Secondary* sec = nullptr;
    for (const auto& s : secs) {
      if (platform::EqualsIgnoreCase(s.def.name, index_name)) sec = &s;
    }
    if (!sec) throw EngineError(Status::NotFound, db_path, "the table has no index named \"" + index_name + "\"");
    if (sec->y_path.empty() || !env->Exists(sec->y_path)) throw EngineError(Status::NotFound, sec->y_path, "the index's .Y file is missing");
    px::SecondaryHeader sh;
    const Image x = LoadSecondary(env, sec->x_path, &sh);
    const int nk = UnkeyedShape(x.info()) ? 0 : img.info().key_field_count;
    const XShape shape = ShapeFor(img, sec->def, nk);
    if (shape.rs != x.rs) throw EngineError(Status::Corrupt, sec->x_path, "the index's records do not fit its table");
    const std::vector<FieldDef> kf(shape.fields.begin(), shape.fields.begin() + static_cast<long>(shape.index_parts));
    std::string wanted = EncodeKey(kf, key, db_path);
    wanted.resize(shape.rs, '\0');
    const size_t nparts = key.size();
    const px::IndexFile ix = px::ParseIndexFile(ReadWholeFile(env, sec->y_path), sec->y_path);
    std::vector<uint16_t> start;
    if (!Descend(ix, shape.key_order, nparts, wanted.data(), &start)) {
      throw EngineError(Status::Corrupt, sec->y_path, "the index tree cannot be walked");
    }
    std::vector<uint32_t> out;
    if (start.empty()) return out;
    const Layout xl = CurrentLayout(x);
    size_t k = 0;
    while (k < xl.chain.size() && xl.chain[k] != start.front()) ++k;
    if (k == xl.chain.size()) throw EngineError(Status::Corrupt, sec->y_path, "the index names a block outside its .X");
    const Layout tl = CurrentLayout(img);
    const KeySpec primary_order = PrimaryKeySpec(img.info(), nk);
    for (uint32_t p = xl.first[k]; p < xl.order.size(); ++p) {
      const char* xr = x.rec(p);
      const int c = shape.key_order.Compare(xr, wanted.data(), nparts);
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
          same = primary_order.Compare(img.rec(q), probe.data()) == 0;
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
  });
}

}  // namespace vexo::engine

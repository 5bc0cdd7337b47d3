// Helpers of the index tests: the item tables they make, and reading index
// files the way the comparisons need them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/db_file.h"
#include "engine/index/index.h"
#include "engine/format/index_file.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/engine_options.h"

namespace vexo::engine::testing {

// Code (A10), Name (A20), Qty (I), Note (M20): a level 7 table.
inline TableSpec ItemSpec(int block_kb = 2, const std::string& sort_order = "ascii") {
  TableSpec s;
  s.fields = {{"Code", FieldType::Alpha, 10}, {"Name", FieldType::Alpha, 20}, {"Qty", FieldType::Long, 4},
              {"Note", FieldType::Memo, 20}};
  s.block_size_kb = block_kb;
  s.sort_order = sort_order;
  return s;
}

// A record of ItemSpec; an empty note is null.
inline Record Item(const std::string& code, const std::string& name, int64_t qty, const std::string& note = "") {
  return {Value::Bytes(code), Value::Bytes(name), Value::Int(qty), note.empty() ? Value::Null() : Value::Bytes(note)};
}

// Writes a new table with these records.
inline void MakeTable(const std::string& path, const TableSpec& design, const std::vector<Record>& records) {
  auto t = Table::Create(path, design, vexo::engine::testing::Opening());
  for (const auto& r : records) t->Append(r);
  t->Flush();
}

inline IndexDef Primary(std::vector<int> fields) {
  IndexDef d;
  d.primary = d.unique = true;
  d.fields = std::move(fields);
  return d;
}

inline IndexDef Secondary(const std::string& name, std::vector<int> fields, bool ci = false, bool desc = false) {
  IndexDef d;
  d.name = name;
  d.fields = std::move(fields);
  d.case_insensitive = ci;
  d.descending = desc;
  return d;
}

// The records of a file in table form (.DB or .X), in chain order.
inline std::vector<std::string> RecordsOf(const std::string& path) {
  const std::string bytes = ReadFile(path);
  const size_t hs = platform::DecodeFixed16(bytes.data() + dbh::kHeaderSize);
  const DbHeader h = ParseDbHeader(px::AsTableHeader(bytes.substr(0, hs)), path);
  const DbBlocks b = ReadDbBlocks(bytes, h, h.key, path);
  std::vector<std::string> out;
  for (size_t at = 0; at < b.records.size(); at += h.info.record_size) {
    out.push_back(b.records.substr(at, h.info.record_size));
  }
  return out;
}

// The level 1 entries of an index-form file, in key order.
inline std::vector<px::IndexEntry> LeafEntries(const px::IndexFile& ix) {
  std::vector<px::IndexEntry> out;
  if (ix.levels == 0) return out;
  struct Item {
    uint16_t block;
    int level;
  };
  std::vector<Item> stack{{ix.root, ix.levels}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const auto& es = ix.blocks.at(it.block - 1).entries;
    if (it.level == 1) {
      out.insert(out.end(), es.begin(), es.end());
      continue;
    }
    for (size_t i = es.size(); i-- > 0;) stack.push_back({es[i].block, it.level - 1});
  }
  return out;
}

// How full the blocks of an index-form file are: for each level from the
// root down, the entries of each of its blocks in key order, whatever the
// blocks' numbers.
inline std::vector<std::vector<size_t>> TreeFill(const px::IndexFile& ix) {
  std::vector<std::vector<size_t>> out;
  if (ix.levels == 0) return out;
  std::vector<uint16_t> level{ix.root};
  for (int l = ix.levels; l >= 1; --l) {
    out.emplace_back();
    std::vector<uint16_t> below;
    for (uint16_t b : level) {
      const auto& es = ix.blocks.at(b - 1).entries;
      out.back().push_back(es.size());
      if (l > 1) {
        for (const auto& e : es) below.push_back(e.block);
      }
    }
    level = std::move(below);
  }
  return out;
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The file in `dir` named `name` whatever its letter case; empty if none.
inline std::string FindNoCase(const std::string& dir, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (Upper(e.path().filename().string()) == Upper(name)) return e.path().string();
  }
  return "";
}

// Copies a sample table's .DB, .MB and .VAL, leaving its index files behind.
inline std::string CopyTableOnly(const std::string& relative, const std::string& dir) {
  const std::filesystem::path src = std::filesystem::path(kSamples) / relative;
  const std::string stem = src.stem().string();
  for (const auto& e : std::filesystem::directory_iterator(src.parent_path())) {
    const std::string ext = Upper(e.path().extension().string());
    if (e.path().stem().string() == stem && (ext == ".DB" || ext == ".MB" || ext == ".VAL")) {
      std::filesystem::copy_file(e.path(), std::filesystem::path(dir) / e.path().filename());
    }
  }
  return (std::filesystem::path(dir) / src.filename()).string();
}

}  // namespace vexo::engine::testing

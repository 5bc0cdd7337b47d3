// The index files of a table about to be written with its records laid out
// anew (a pack, a table writing its own file), from the records as they go out.
#include <cstring>
#include <optional>

#include "engine/format/text_form.h"
#include "engine/index/build_internal.h"

namespace vexo::engine {

using namespace build_impl;

std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const std::string& db_path,
                                                                    const std::string& db_image,
                                                                    const Options& options) {
  RequireEnv(options.env, db_path);
  const IndexFileSet set = FindIndexFiles(db_path, options.env);
  std::vector<std::pair<std::string, std::string>> files;
  if (set.secondary.empty()) {
    // An unkeyed table without secondary indexes has nothing to build.
    const DbHeader header = ParseDbHeader(db_image, db_path);
    if (header.info.file_type != 0 || header.info.key_field_count <= 0) return files;
  }
  return IndexFilesForImage(TableImageView(db_path, db_image), options);
}

std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const Image& img, const Options& options) {
  return IndexFilesForLayout(img, CurrentLayout(img), options);
}

std::vector<std::pair<std::string, std::string>> IndexFilesForLayout(const Image& img, const Layout& layout,
                                                                     const Options& options, const FileSink& ahead) {
  return WithIoErrors([&] {
    RequireEnv(options.env, img.path);
    const std::string& db_path = img.path;
    const IndexFileSet set = FindIndexFiles(db_path, options.env);
    std::vector<std::pair<std::string, std::string>> files;
    if (!Keyed(img) && set.secondary.empty()) return files;
    // Secondary indexes of level 3 tables are of a form we do not write;
    // they are left as they are.
    std::vector<Secondary> secs;
    if (img.info().level >= 4) secs = ReadSecondaries(options.env, img, set);
    if (Keyed(img)) {
      const int nk = img.info().key_field_count;
      const std::string px_path = set.primary.empty() ? TableFiles(db_path).PathFor("PX") : set.primary;
      if (!img.held()) {
        std::vector<std::string> first_keys;
        if (!RecordsInKeyOrder(img, nk, layout.first, &first_keys)) {
          throw EngineError(Status::InvalidParameter, db_path,
                            "the records to be written are not in strict key order");
        }
        HandOn(ahead, &files, px_path, BuildPrimaryFile(img, layout, nk, &first_keys));
        KeyedSecondaryFiles(options, img, layout, nk, secs, first_keys, &files, nullptr, ahead);
        return files;
      }
      const KeySpec key_order = PrimaryKeySpec(img.info(), nk);
      for (uint32_t i = 1; i < img.count(); ++i) {
        const int c = key_order.Compare(img.rec(layout.order[i - 1]), img.rec(layout.order[i]));
        if (c == 0) {
          std::vector<FieldDef> kf(img.info().fields.begin(), img.info().fields.begin() + nk);
          throw EngineError(Status::KeyViolation, db_path,
                            "records " + std::to_string(i) + " and " + std::to_string(i + 1) + " have the same key (" +
                                DescribeKey(kf, img.rec(layout.order[i])) + ")");
        }
        if (c > 0) {
          throw EngineError(Status::InvalidParameter, db_path,
                            "record " + std::to_string(i + 1) + " is out of key order in the file to be written");
        }
      }
      // A .PX that is gone is made again: the key is the header's.
      HandOn(ahead, &files, px_path, BuildPrimaryFile(img, layout, nk));
      std::vector<std::string> first_keys(layout.chain.size());
      size_t pk = 0;
      for (int i = 0; i < nk; ++i) pk += img.field_bytes(i);
      for (size_t k = 0; k < layout.chain.size(); ++k) {
        if (layout.counts[k] > 0) first_keys[k].assign(img.rec(layout.order[layout.first[k]]), pk);
      }
      KeyedSecondaryFiles(options, img, layout, nk, secs, first_keys, &files, nullptr, ahead);
      return files;
    }
    BuildSecondaryFilesTogether(options, img, layout, 0, secs, &files, ahead);
    return files;
  });
}

struct LayoutIndexScan::State {
  Options options;
  const Image* img;
  const Layout* layout;
  IndexFileSet set;
  std::vector<Secondary> secs;
  int nk = 0;
  std::optional<KeyOrderCheck> check;  // keyed tables only
  uint32_t seen = 0;
  // The prints of the secondary indexes, when any has a file to carry.
  std::vector<IndexDef> defs;
  std::vector<XShape> shapes;
  std::vector<XPrint> prints;
  size_t pk = 0;
  std::string x;
};

LayoutIndexScan::LayoutIndexScan(const Options& options, const Image& img, const Layout& layout)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = options;
  RequireEnv(options.env, img.path);
  s.img = &img;
  s.layout = &layout;
  WithIoErrors([&] {
    s.set = FindIndexFiles(img.path, s.options.env);
    if (!Keyed(img) || img.held()) return;
    s.nk = img.info().key_field_count;
    s.check.emplace(img, s.nk, layout.first, true);
    if (img.info().level >= 4) s.secs = ReadSecondaries(s.options.env, img, s.set);
    bool any = false;
    for (const auto& sec : s.secs) any = any || s.options.env->Exists(sec.x_path);
    if (!any) return;
    for (const auto& sec : s.secs) {
      s.defs.push_back(sec.def);
      s.shapes.push_back(ShapeFor(img, sec.def, s.nk));
    }
    s.prints.resize(s.secs.size());
    s.pk = img.offsets[s.nk - 1] + img.field_bytes(s.nk - 1);
  });
}

LayoutIndexScan::~LayoutIndexScan() = default;

void LayoutIndexScan::Take(uint32_t r, const char* rec) {
  State& s = *state_;
  ++s.seen;
  if (!s.check || !s.check->ordered) return;
  s.check->Take(r, rec);
  // As PrintsOf makes them.
  for (size_t i = 0; i < s.prints.size(); ++i) {
    s.x.resize(s.shapes[i].key_size);
    size_t at = 0;
    for (int f : s.defs[i].fields) {
      const size_t len = s.img->field_bytes(f - 1);
      std::memcpy(s.x.data() + at, rec + s.img->offsets[f - 1], len);
      at += len;
    }
    std::memcpy(s.x.data() + at, rec, s.pk);
    s.shapes[i].key_order.RaiseCase(s.x.data());
    s.prints[i].Add(s.x.data(), s.shapes[i].key_size);
  }
}

bool LayoutIndexScan::ordered() const { return !state_->check || state_->check->ordered; }

uint32_t LayoutIndexScan::seen() const { return state_->seen; }

std::vector<std::pair<std::string, std::string>> LayoutIndexScan::Files(const FileSink& ahead) {
  State& s = *state_;
  if (s.nk == 0) return IndexFilesForLayout(*s.img, *s.layout, s.options, ahead);
  return WithIoErrors([&] {
    if (!s.check->ordered || s.seen != s.layout->order.size()) {
      throw EngineError(Status::InvalidParameter, s.img->path, "the records to be written are not in strict key order");
    }
    std::vector<std::pair<std::string, std::string>> files;
    const std::string px_path = s.set.primary.empty() ? TableFiles(s.img->path).PathFor("PX") : s.set.primary;
    HandOn(ahead, &files, px_path, BuildPrimaryFile(*s.img, *s.layout, s.nk, &s.check->first_keys));
    KeyedSecondaryFiles(s.options, *s.img, *s.layout, s.nk, s.secs, s.check->first_keys, &files,
                        s.prints.empty() ? nullptr : &s.prints, ahead);
    return files;
  });
}

}  // namespace vexo::engine

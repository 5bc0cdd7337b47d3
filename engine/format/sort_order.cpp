#include "engine/format/sort_order.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/format/codepage.h"
#include "engine/format/db_file.h"
#include "platform/codepage.h"
#include "platform/coding.h"
#include "platform/text.h"

namespace vexo::engine {

namespace {

// Lies above the last Unicode code point, 0x10FFFF, so it cannot clash with a decoded character.
constexpr uint32_t kNoChar = 0xFFFFFFFF;

// Byte -> Unicode for one code page; bytes without a single-byte meaning
// (lead bytes of multi-byte code pages, holes) get kNoChar.
std::array<uint32_t, 256> DecodeTable(uint16_t code_page) {
  std::array<uint32_t, 256> table;
  for (int b = 0; b < 128; ++b) table[b] = static_cast<uint32_t>(b);
  for (int b = 128; b < 256; ++b) table[b] = kNoChar;
  const std::optional<std::array<uint32_t, 256>> bytes = platform::CodePageBytes(code_page);
  if (!bytes) return table;
  for (int b = 128; b < 256; ++b) table[b] = (*bytes)[b] == platform::kNoCodePoint ? kNoChar : (*bytes)[b];
  return table;
}

// What a Latin letter is made of: its base letter ('a'..'z'), an accent
// number (0 none) and whether it is a capital. `second` is the letter a
// ligature or an umlaut is spelt out with in dictionary order (0: none).
struct Letter {
  char base = 0;
  uint8_t accent = 0;
  bool upper = false;
  char second = 0;
};

// The numbers serve as secondary weights, so their order decides between values with the same base
// letters: plain first, then grave, acute and so on. Reordering them changes how keys sort.
enum Accent : uint8_t {
  kNone = 0, kGrave, kAcute, kCircumflex, kTilde, kDiaeresis, kRing, kCedilla, kStroke,
  kCaron, kOther, kLigature
};

// Returns false and leaves `out` untouched for a character it does not know as a Latin letter; the
// constructor then keeps the byte's non-letter weight. The signs 0xD7 and 0xF7 sit among the
// Latin-1 letters and are left out.
bool DescribeLetter(uint32_t u, Letter* out) {
  Letter l;
  if (u >= 'a' && u <= 'z') {
    l.base = static_cast<char>(u);
  } else if (u >= 'A' && u <= 'Z') {
    l.base = static_cast<char>(u - 'A' + 'a');
    l.upper = true;
  } else if (u >= 0xC0 && u <= 0xFF && u != 0xD7 && u != 0xF7) {
    // Latin-1 letters, capitals at 0xC0..0xDE, small ones 0x20 above.
    static const struct {
      char base;
      uint8_t accent;
      char second;
    } kLatin1[32] = {
        {'a', kGrave, 0},     {'a', kAcute, 0},      {'a', kCircumflex, 0}, {'a', kTilde, 0},
        {'a', kDiaeresis, 'e'}, {'a', kRing, 0},     {'a', kLigature, 'e'}, {'c', kCedilla, 0},
        {'e', kGrave, 0},     {'e', kAcute, 0},      {'e', kCircumflex, 0}, {'e', kDiaeresis, 0},
        {'i', kGrave, 0},     {'i', kAcute, 0},      {'i', kCircumflex, 0}, {'i', kDiaeresis, 0},
        {'d', kStroke, 0},    {'n', kTilde, 0},      {'o', kGrave, 0},      {'o', kAcute, 0},
        {'o', kCircumflex, 0}, {'o', kTilde, 0},     {'o', kDiaeresis, 'e'}, {0, 0, 0},
        {'o', kStroke, 0},    {'u', kGrave, 0},      {'u', kAcute, 0},      {'u', kCircumflex, 0},
        {'u', kDiaeresis, 'e'}, {'y', kAcute, 0},    {'t', kOther, 'h'},    {'s', kLigature, 's'},
    };
    const bool small = u >= 0xE0;
    // Capitals and small letters share an entry: 0xC4 gives 4 and 0xE4 gives 0x24 & 0x1F = 4, both
    // a with diaeresis and second letter e.
    const auto& e = kLatin1[(u - 0xC0) & 0x1F];
    // 0xFF would fold onto entry 31, which belongs to 0xDF (ß), hence its own case. ß itself lies
    // in the capitals' half but counts as small.
    if (u == 0xFF) {
      l.base = 'y';
      l.accent = kDiaeresis;
    } else {
      l.base = e.base;
      l.accent = e.accent;
      l.second = e.second;
      l.upper = !small && u != 0xDF;
    }
  } else {
    switch (u) {
      case 0x152: l = {'o', kLigature, true, 'e'}; break;
      case 0x153: l = {'o', kLigature, false, 'e'}; break;
      case 0x160: l = {'s', kCaron, true, 0}; break;
      case 0x161: l = {'s', kCaron, false, 0}; break;
      case 0x17D: l = {'z', kCaron, true, 0}; break;
      case 0x17E: l = {'z', kCaron, false, 0}; break;
      case 0x178: l = {'y', kDiaeresis, true, 0}; break;
      case 0x192: l = {'f', kOther, false, 0}; break;
      default: return false;
    }
  }
  *out = l;
  return true;
}

// Maps within Unicode, whatever the code page; ß and characters without a listed capital come back
// unchanged.
uint32_t UpperChar(uint32_t u) {
  if (u >= 'a' && u <= 'z') return u - 0x20;
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return u - 0x20;
  switch (u) {
    case 0xFF: return 0x178;
    case 0x153: return 0x152;
    case 0x161: return 0x160;
    case 0x17E: return 0x17D;
    default: return u;
  }
}

// Other bytes weigh 1 + byte, at most 0x100, so they stay below the digits (0x200 to 0x209), which
// stay below the letters.
constexpr uint16_t kDigitBase = 0x200;
constexpr uint16_t kLetterBase = 0x300;

// 'a' gives 0x300, 'b' 0x304 and 'z' 0x364; the first letter placed after z gets 0x368.
uint16_t LetterPrimary(char base) { return static_cast<uint16_t>(kLetterBase + (base - 'a') * 4); }
// Letters the Nordic orders place after z, numbered from 0.
uint16_t AfterZ(int n) { return static_cast<uint16_t>(kLetterBase + 26 * 4 + n * 4); }

// The zero padding of a stored alpha value.
constexpr std::string_view kPadding("\0", 1);

}  // namespace

SortOrder::SortOrder(Family family, uint16_t code_page) : family_(family), code_page_(code_page) {
  const auto decode = DecodeTable(code_page);
  std::map<uint32_t, int> encode;
  // Runs downwards so that the lowest byte wins when several decode to the same character.
  for (int b = 255; b >= 0; --b)
    if (decode[b] != kNoChar) encode[decode[b]] = b;
  for (int b = 0; b < 256; ++b) {
    upper_[b] = static_cast<unsigned char>(b);
    if (decode[b] == kNoChar) continue;
    auto it = encode.find(UpperChar(decode[b]));
    // A letter whose capital the code page lacks keeps its own byte, as ÿ does where there is no
    // Ÿ.
    if (it != encode.end()) upper_[b] = static_cast<unsigned char>(it->second);
  }
  for (int b = 0; b < 256; ++b) {
    Weights& w = weights_[b];
    w.count = 1;
    // The default for every byte, decoded or not: its value plus one, since a primary weight of 0
    // would look like the end of a run in a sort key.
    w.e[0] = {static_cast<uint16_t>(1 + b), 0, 0};
    const uint32_t u = decode[b];
    if (u == kNoChar) continue;
    if (u >= '0' && u <= '9') {
      w.e[0].primary = static_cast<uint16_t>(kDigitBase + (u - '0'));
      continue;
    }
    Letter l;
    if (!DescribeLetter(u, &l)) continue;
    // Small letters weigh less, so they come first when letters and accents tie.
    const uint8_t tertiary = l.upper ? 1 : 0;
    w.e[0] = {LetterPrimary(l.base), l.accent, tertiary};
    // The Nordic letters that follow z.
    int after_z = -1;
    // Letters that share a place, such as æ and ä, get the same primary weight and are told apart
    // by the accent number, ä (5) before æ (11). The ligature œ is not moved and is still spelt
    // out.
    if (family == Family::Danish) {
      if (l.base == 'a' && (l.accent == kLigature || l.accent == kDiaeresis)) after_z = 0;
      if (l.base == 'o' && (l.accent == kStroke || l.accent == kDiaeresis)) after_z = 1;
      if (l.base == 'a' && l.accent == kRing) after_z = 2;
    } else if (family == Family::Swedish) {
      if (l.base == 'a' && l.accent == kRing) after_z = 0;
      if (l.base == 'a' && (l.accent == kDiaeresis || l.accent == kLigature)) after_z = 1;
      if (l.base == 'o' && (l.accent == kDiaeresis || l.accent == kStroke)) after_z = 2;
    }
    if (after_z >= 0) {
      w.e[0] = {AfterZ(after_z), l.accent, tertiary};
    } else if (l.second != 0) {
      // Spelt out: ä reads "ae", ß "ss"; the accent keeps "ae" before "ä".
      w.count = 2;
      w.e[1] = {LetterPrimary(l.second), 0, tertiary};
    }
  }
}

const SortOrder& SortOrder::Get(std::string_view name, uint8_t id, uint16_t code_page) {
  // A level 3 table names its order by the header's byte alone.
  const std::string named = name.empty() ? SortOrderName(id) : std::string();
  if (name.empty()) name = named;
  Family family = Family::Binary;
  auto is = [&](const char* n) {
    return name.size() == std::strlen(n) && strncasecmp(name.data(), n, name.size()) == 0;
  };
  auto starts = [&](const char* p) {
    const size_t n = std::strlen(p);
    return name.size() >= n && strncasecmp(name.data(), p, n) == 0;
  };
  if (is("nordan") || is("nordan40") || is("ANSINOR4") || is("DBWINNO0") ||
      is("DBWINDA0") || is("DB865DA0") || is("DB865NO0")) {
    family = Family::Danish;
  } else if (is("swedfin") || is("ANSISWFN") || is("DBWINSW0") || is("DBWINFI0") ||
             is("DB437SV0") || is("DB437FI0")) {
    family = Family::Swedish;
  } else if (starts("intl") || starts("ANSII") || starts("DBWIN") || starts("BLROM") ||
             starts("DB437") || starts("DB850")) {
    family = Family::Dictionary;
  }
  if (code_page == 0) code_page = 437;

  static std::mutex mu;
  static std::map<std::pair<Family, uint16_t>, std::unique_ptr<SortOrder>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[{family, code_page}];
  if (!slot) slot.reset(new SortOrder(family, code_page));
  return *slot;
}

int SortOrder::Compare(std::string_view a, std::string_view b, bool case_insensitive) const {
  if (family_ == Family::Binary) return CompareBinary(a, b, case_insensitive);
  return CompareDictionary(a, b, case_insensitive);
}

int SortOrder::CompareBinary(std::string_view a, std::string_view b, bool case_insensitive) const {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing byte counts as 0, so "ab" equals "ab" followed by zero padding.
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (case_insensitive) {
      x = upper_[x];
      y = upper_[y];
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int SortOrder::CompareDictionary(std::string_view a, std::string_view b,
                                 bool case_insensitive) const {
  a = platform::TrimRight(a, kPadding);
  b = platform::TrimRight(b, kPadding);
  // Collation elements are produced on the fly, one level at a time.
  struct Walker {
    const SortOrder& order;
    std::string_view s;
    size_t pos = 0;
    int part = 0;
    // Yields both elements of a spelt-out letter before moving to the next byte, so ä lines up
    // with the two letters of "ae".
    bool Next(Element* e) {
      while (pos < s.size()) {
        const Weights& w = order.weights_[static_cast<unsigned char>(s[pos])];
        if (part < w.count) {
          *e = w.e[part++];
          return true;
        }
        ++pos;
        part = 0;
      }
      return false;
    }
  };
  // A later level matters only if the whole values tie on the earlier one: "Ab" sorts before "aC"
  // because b is below c, whatever the case. "ae" and "ä" tie on letters, then 0 against 5 puts
  // "ae" first.
  for (int level = 0; level < 3; ++level) {
    if (level == 2 && case_insensitive) return 0;
    Walker wa{*this, a}, wb{*this, b};
    for (;;) {
      Element ea, eb;
      const bool ha = wa.Next(&ea), hb = wb.Next(&eb);
      if (!ha || !hb) {
        // The value that runs out first sorts first. This can happen only on the first level,
        // since a tie there means equally many elements.
        if (ha != hb) return ha ? 1 : -1;
        break;
      }
      int x, y;
      if (level == 0) {
        x = ea.primary;
        y = eb.primary;
      } else if (level == 1) {
        x = ea.secondary;
        y = eb.secondary;
      } else {
        x = ea.tertiary;
        y = eb.tertiary;
      }
      if (x != y) return x < y ? -1 : 1;
    }
  }
  // Equal in every respect the order knows: the bytes decide.
  return CompareBinary(a, b, false);
}

void SortOrder::AppendSortKey(std::string_view value, bool case_insensitive, std::string* out) const {
  if (family_ == Family::Binary) {
    const size_t at = out->size();
    out->append(value);
    if (case_insensitive) {
      for (size_t i = at; i < out->size(); ++i) (*out)[i] = static_cast<char>(upper_[static_cast<unsigned char>((*out)[i])]);
    }
    return;
  }
  // One run of weights per level, as CompareDictionary walks them: primary
  // weights are never 0, so a 0 pair ends the run and a shorter run sorts
  // first; the other levels' weights are stored one up so that 0 ends them.
  size_t end = value.size();
  while (end > 0 && value[end - 1] == '\0') --end;
  const std::string_view s = value.substr(0, end);
  size_t weights = 0;
  for (unsigned char c : s) weights += weights_[c].count;
  // Made in place, its length known: keys are made for every record sorted.
  const size_t at = out->size();
  out->resize(at + 3 * weights + 3 + (case_insensitive ? 0 : weights + 1 + value.size()));
  char* p = out->data() + at;
  for (unsigned char c : s) {
    const Weights& w = weights_[c];
    for (int k = 0; k < w.count; ++k) {
      *p++ = static_cast<char>(w.e[k].primary >> 8);
      *p++ = static_cast<char>(w.e[k].primary & 0xFF);
    }
  }
  *p++ = '\0';
  *p++ = '\0';
  for (unsigned char c : s) {
    const Weights& w = weights_[c];
    for (int k = 0; k < w.count; ++k) *p++ = static_cast<char>(w.e[k].secondary + 1);
  }
  *p++ = '\0';
  if (case_insensitive) return;
  for (unsigned char c : s) {
    const Weights& w = weights_[c];
    for (int k = 0; k < w.count; ++k) *p++ = static_cast<char>(w.e[k].tertiary + 1);
  }
  *p++ = '\0';
  // Ties go to the bytes, zero padding and all, as in CompareBinary.
  std::memcpy(p, value.data(), value.size());
}

}  // namespace vexo::engine

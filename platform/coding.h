// Fixed-width integers in a byte buffer, whatever the host's byte order.
//
// Paradox writes its headers, block heads and .VAL/.MB fields
// little-endian (DecodeFixed*, EncodeFixed*), and its record fields and
// index keys big-endian so that bytes compare in key order
// (DecodeBigEndian*, EncodeBigEndian*). Encode* writes into a buffer that
// has the room; Put* appends to a string. The byte-by-byte forms compile to
// single loads and stores on the hosts we build for.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vexo::platform {

inline uint16_t DecodeFixed16(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t DecodeFixed32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t DecodeFixed64(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint64_t>(DecodeFixed32(p)) | (static_cast<uint64_t>(DecodeFixed32(p + 4)) << 32);
}

inline void EncodeFixed16(void* at, uint16_t v) {
  auto* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void EncodeFixed32(void* at, uint32_t v) {
  auto* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void EncodeFixed64(void* at, uint64_t v) {
  auto* p = static_cast<uint8_t*>(at);
  EncodeFixed32(p, static_cast<uint32_t>(v));
  EncodeFixed32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t DecodeBigEndian16(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t DecodeBigEndian32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t DecodeBigEndian64(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return (static_cast<uint64_t>(DecodeBigEndian32(p)) << 32) | DecodeBigEndian32(p + 4);
}

inline void EncodeBigEndian16(void* at, uint16_t v) {
  auto* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void EncodeBigEndian32(void* at, uint32_t v) {
  auto* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void EncodeBigEndian64(void* at, uint64_t v) {
  auto* p = static_cast<uint8_t*>(at);
  EncodeBigEndian32(p, static_cast<uint32_t>(v >> 32));
  EncodeBigEndian32(p + 4, static_cast<uint32_t>(v));
}

// The low `n` bytes (1 to 8) of `v`, most significant first, and back: the
// width of a Paradox number field.
inline uint64_t DecodeBigEndian(const void* at, size_t n) {
  const auto* p = static_cast<const uint8_t*>(at);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

inline void EncodeBigEndian(void* at, uint64_t v, size_t n) {
  auto* p = static_cast<uint8_t*>(at);
  for (size_t i = 0; i < n; ++i) p[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutFixed16(std::string* out, uint16_t v) {
  char b[2];
  EncodeFixed16(b, v);
  out->append(b, sizeof b);
}

inline void PutFixed32(std::string* out, uint32_t v) {
  char b[4];
  EncodeFixed32(b, v);
  out->append(b, sizeof b);
}

inline void PutBigEndian16(std::string* out, uint16_t v) {
  char b[2];
  EncodeBigEndian16(b, v);
  out->append(b, sizeof b);
}

// A double as the host's IEEE bits, little-endian: the binary form of the
// call interface's check values.
inline double DecodeFixedDouble(const void* at) {
  const uint64_t bits = DecodeFixed64(at);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void EncodeFixedDouble(void* at, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  EncodeFixed64(at, bits);
}

}  // namespace vexo::platform

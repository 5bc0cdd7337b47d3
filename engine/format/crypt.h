// The scrambling of encrypted Paradox tables. A table's key is a 32-bit
// value derived from the master password and kept in the .DB header; data
// blocks (.DB) and the whole memo file (.MB) are scrambled in 256-byte
// chunks with it. The header itself stays readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexo::engine {

// The key a password gives (0 for an empty password).
uint32_t PasswordKey(std::string_view password);

// A .DB data block; `block_number` is its physical number (the first block
// after the header is 1). `size` is the block size (a multiple of 256).
void EncryptDbBlock(char* data, size_t size, uint32_t key, uint32_t block_number);
void DecryptDbBlock(char* data, size_t size, uint32_t key, uint32_t block_number);

// Bytes of a .MB file starting at a multiple of 256; every chunk is treated
// alike, wherever it lies. A tail shorter than 256 bytes is left as it is.
void EncryptMbBytes(char* data, size_t size, uint32_t key);
void DecryptMbBytes(char* data, size_t size, uint32_t key);

// Whether the vector instructions are used where the processor has them
// (the default), so that tests can hold them to the plain loops; returns
// whether this processor has them.
bool UseVectorScrambling(bool on);

}  // namespace vexo::engine

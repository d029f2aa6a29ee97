#pragma once

// Helpers for the fuzz targets that read tar streams. A tar header carries a checksum that nearly
// every mutation breaks, and the archive reader stops at a bad one; FixTarChecksums rewrites the
// checksums so that mutated header fields (names, types, sizes, PAX records) reach the code under
// test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zarn::fuzz {

// Walks the 512-byte headers of an uncompressed tar stream, each followed by as many data blocks
// as its size field says, and writes each header's checksum. All-zero blocks are skipped; the
// walk ends at a size that does not fit the stream.
inline void FixTarChecksums(std::string& tar) {
  constexpr size_t kBlock = 512;
  size_t at = 0;
  while (at + kBlock <= tar.size()) {
    unsigned char* h = reinterpret_cast<unsigned char*>(tar.data() + at);
    bool zero = true;
    for (size_t i = 0; i < kBlock && zero; ++i) zero = h[i] == 0;
    if (zero) {
      at += kBlock;
      continue;
    }
    uint64_t size = 0;
    if (h[124] & 0x80) {
      // Base-256: big-endian binary in the rest of the field.
      for (size_t i = 125; i < 136; ++i) {
        if (size > (UINT64_MAX >> 8)) return;
        size = (size << 8) | h[i];
      }
    } else {
      size_t i = 124;
      while (i < 136 && (h[i] == ' ' || h[i] == 0)) ++i;
      for (; i < 136 && h[i] >= '0' && h[i] <= '7'; ++i) size = size * 8 + (h[i] - '0');
    }
    for (size_t i = 148; i < 156; ++i) h[i] = ' ';
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += h[i];
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777);
    for (size_t i = 0; i < 7; ++i) h[148 + i] = static_cast<unsigned char>(field[i]);
    h[155] = ' ';
    if (size > tar.size()) return;
    at += kBlock + (size + kBlock - 1) / kBlock * kBlock;
  }
}

}  // namespace zarn::fuzz

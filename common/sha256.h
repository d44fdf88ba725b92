// SHA-256 (FIPS 180-4) of bytes in memory or of a whole file, as 64
// lower-case hex digits. Plain functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace sha256 {

namespace detail {

// `bits` must be 1 to 31, since 0 would shift by 32, which is undefined for a 32-bit value.
// Rotating 0x00000001 by 7 gives 0x02000000.
inline std::uint32_t rotateRight(std::uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

// The running state of one hash: eight words and the 64-byte block being filled.
class Hasher {
 public:
  // Data may come in pieces of any size, because a partly filled block waits in `block_` for the
  // next call. Between calls `used_` is 0 to 63; a size of 0 changes nothing.
  void add(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      block_[used_++] = data[i];
      if (used_ == 64) {
        compress();
        used_ = 0;
      }
    }
    bitLength_ += static_cast<std::uint64_t>(size) * 8;
  }

  // Pads through `add`, so it alters the state: call it once, after the last data. A second call
  // would hash the padding too.
  std::string hexDigest() {
    // Taken before padding, because the `add` calls below also raise `bitLength_`.
    const std::uint64_t bits = bitLength_;
    const unsigned char one = 0x80;
    const unsigned char zero = 0;
    // For 3 bytes of data, the marker makes `used_` 4, 52 zeros bring it to 56, and the length
    // fills the block. For 60 bytes, the zeros first complete this block, then run to 56 in
    // another.
    add(&one, 1);
    while (used_ != 56) add(&zero, 1);
    unsigned char length[8];
    // Highest byte first: 3 bytes of data are 24 bits, stored as seven zeros and 24.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // Brings `used_` to 64, so the last block is compressed before `state_` is read.
    add(length, 8);
    std::string hex;
    char digits[9];
    for (std::uint32_t word : state_) {
      // Zero padding keeps leading zeros, so eight words always give 64 digits.
      std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(word));
      hex += digits;
    }
    return hex;
  }

 private:
  void compress() {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
      // overflow when shifted by 24.
      w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 | static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
             static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 | static_cast<std::uint32_t>(block_[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
      const std::uint32_t choice = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + choice + k[i] + w[i];
      const std::uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + majority;
      // Each variable takes its neighbour's old value, so this order matters: `e` needs `d` before
      // `d` is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Added to the earlier state, not stored over it, so each block's result depends on all blocks
    // before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t bitLength_ = 0;
};

}  // namespace detail

// The SHA-256 of `bytes`.
inline std::string hexOf(const std::string& bytes) {
  detail::Hasher hasher;
  hasher.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hasher.hexDigest();
}

// The SHA-256 of the file at `path`, read in pieces; nothing when the file
// cannot be opened or read to its end.
inline std::optional<std::string> hexOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  detail::Hasher hasher;
  char buffer[1 << 16];
  // A short last read fails but still delivers bytes, hence the `gcount` test: 70000 bytes arrive
  // as 65536 and 4464. An empty file skips the loop and gets the hash of no bytes.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    hasher.add(reinterpret_cast<const unsigned char*>(buffer), static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  // Reaching the end sets only the eof and fail bits; the bad bit marks a real read error.
  if (in.bad()) return std::nullopt;
  return hasher.hexDigest();
}

}  // namespace sha256

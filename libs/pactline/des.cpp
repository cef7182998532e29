// The protocol cipher: a 16-round Feistel network over 64-bit blocks with the library's own
// tables (data/*.json). Bits are numbered least significant first within each byte.
#include "libs/pactline/des.h"

#include <cstring>

#include "data/pactline_tables.h"

namespace pactline {

namespace t = tables;

namespace {

// Compile-time checks of the table constraints the cipher relies on.
template <std::size_t N>
constexpr bool inRange(const std::array<std::uint8_t, N>& a, int lo, int hi) {
  for (auto v : a)
    if (v < lo || v > hi) return false;
  return true;
}
constexpr bool iprInvertsIp() {
  for (int j = 0; j < 64; ++j)
    if (t::IPR_Table[t::IP_Table[j] - 1] != j + 1) return false;
  return true;
}
constexpr bool everyHalfBitExpanded() {
  bool seen[33] = {};
  for (auto v : t::E_Table) seen[v] = true;
  for (int i = 1; i <= 32; ++i)
    if (!seen[i]) return false;
  return true;
}
static_assert(inRange(t::PC1_Table, 1, 64) && inRange(t::PC2_Table, 1, 56));
static_assert(inRange(t::IP_Table, 1, 64) && inRange(t::IPR_Table, 1, 64) && iprInvertsIp());
static_assert(inRange(t::E_Table, 1, 32) && everyHalfBitExpanded());
static_assert(inRange(t::P_Table, 1, 32) && inRange(t::Rotate_Table, 0, 27));

// Bits of bytes, least significant first, one byte (0/1) per bit.
void toBits(const std::uint8_t* in, std::size_t nbits, std::uint8_t* bits) {
  for (std::size_t k = 0; k < nbits; ++k) bits[k] = (in[k / 8] >> (k % 8)) & 1;
}
void fromBits(const std::uint8_t* bits, std::size_t nbits, std::uint8_t* out) {
  std::memset(out, 0, nbits / 8);
  for (std::size_t k = 0; k < nbits; ++k) out[k / 8] |= std::uint8_t(bits[k] << (k % 8));
}
template <std::size_t N>
void permute(std::uint8_t* out, const std::uint8_t* in, const std::array<std::uint8_t, N>& tab) {
  for (std::size_t j = 0; j < N; ++j) out[j] = in[tab[j] - 1];
}
void rotateLeft(std::uint8_t* half, int n) {
  std::uint8_t tmp[28];
  for (int i = 0; i < 28; ++i) tmp[i] = half[(i + n) % 28];
  std::memcpy(half, tmp, 28);
}

// F(X, sub-key): 32 bits in, 32 bits out.
void feistel(const std::uint8_t* x, const std::uint8_t* subkey, std::uint8_t* out) {
  std::uint8_t e[48];
  permute(e, x, t::E_Table);
  for (int i = 0; i < 48; ++i) e[i] ^= subkey[i];
  std::uint8_t s[32];
  for (int g = 0; g < 8; ++g) {
    const std::uint8_t* b = e + 6 * g;
    int row = 2 * b[0] + b[5];
    int col = 8 * b[1] + 4 * b[2] + 2 * b[3] + b[4];
    std::uint8_t v = t::S_Box[64 * g + 16 * row + col];
    for (int k = 0; k < 4; ++k) s[4 * g + k] = (v >> k) & 1;
  }
  permute(out, s, t::P_Table);
}

// The sub-keys of the last few keys this thread used: clients keep their key, so the key
// schedule is worked out once per key instead of once per message.
struct KeyCache {
  static constexpr int kEntries = 8;
  struct Entry {
    std::uint64_t key = 0;
    bool used = false;
    std::array<std::uint8_t, 768> subKey{};
  };
  std::array<Entry, kEntries> entries{};
  int next = 0;  // the entry replaced next (round robin)
};

}  // namespace

void Des::makeSubKeys() {
  thread_local KeyCache cache;
  std::uint64_t id = 0;
  std::memcpy(&id, m_cDESKey.data(), 8);  // only the first 8 key bytes take part
  for (const auto& e : cache.entries) {
    if (e.used && e.key == id) {
      m_bSubKey = e.subKey;
      return;
    }
  }
  std::uint8_t key[64], cd[56];
  toBits(m_cDESKey.data(), 64, key);
  permute(cd, key, t::PC1_Table);
  for (int r = 0; r < 16; ++r) {
    rotateLeft(cd, t::Rotate_Table[r]);
    rotateLeft(cd + 28, t::Rotate_Table[r]);
    permute(m_bSubKey.data() + 48 * r, cd, t::PC2_Table);
  }
  auto& e = cache.entries[cache.next];
  cache.next = (cache.next + 1) % KeyCache::kEntries;
  e.key = id;
  e.used = true;
  e.subKey = m_bSubKey;
}

void Des::block(const std::uint8_t in[8], std::uint8_t out[8], bool decrypt) const {
  std::uint8_t bits[64], lr[64], f[32], tmp[32];
  toBits(in, 64, bits);
  permute(lr, bits, t::IP_Table);
  std::uint8_t* L = lr;
  std::uint8_t* R = lr + 32;
  for (int i = 0; i < 16; ++i) {
    if (decrypt) {  // T = L; L = F(L, k[r]) ^ R; R = T, r from 15 down
      const int r = 15 - i;
      std::memcpy(tmp, L, 32);
      feistel(L, m_bSubKey.data() + 48 * r, f);
      for (int k = 0; k < 32; ++k) L[k] = f[k] ^ R[k];
      std::memcpy(R, tmp, 32);
    } else {  // T = R; R = F(R, k[r]) ^ L; L = T, r from 0 up
      std::memcpy(tmp, R, 32);
      feistel(R, m_bSubKey.data() + 48 * i, f);
      for (int k = 0; k < 32; ++k) R[k] = f[k] ^ L[k];
      std::memcpy(L, tmp, 32);
    }
  }
  permute(bits, lr, t::IPR_Table);
  fromBits(bits, 64, out);
}

std::optional<std::vector<std::uint8_t>> Des::run(std::span<const std::uint8_t> data,
                                                  std::span<const std::uint8_t> key, bool decrypt) {
  m_bSubKey.fill(0);
  m_cDESKey.fill(0);
  m_cOpBuff.fill(0);
  m_nOpBuffSize = 0;
  if (data.empty() || data.size() > kMaxData || data.size() % 8 != 0 || key.empty()) {
    return std::nullopt;
  }
  std::memcpy(m_cDESKey.data(), key.data(), std::min<std::size_t>(key.size(), 16));
  makeSubKeys();
  for (std::size_t i = 0; i < data.size() / 8; ++i) {
    block(data.data() + 8 * i, m_cOpBuff.data() + 8 * i, decrypt);
  }
  return std::vector<std::uint8_t>(m_cOpBuff.begin(), m_cOpBuff.end());
}

std::optional<std::vector<std::uint8_t>> Des::Decrypt(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> key) {
  return run(data, key, true);
}

std::optional<std::vector<std::uint8_t>> Des::Encrypt(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> key) {
  return run(data, key, false);
}

std::string Encode2(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    std::uint8_t v = t::dEncodeTable[b];
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

}  // namespace pactline

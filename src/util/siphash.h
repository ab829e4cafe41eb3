// SipHash-1-3 over a byte stream: the stable 64-bit hash that names per-project cache folders.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw {

class SipHasher13 {
  public:
    explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
    void write(std::string_view bytes);
    void write_u64_le(uint64_t value);
    uint64_t finish() const;

  private:
    void compress(uint64_t m);

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;  // bytes not yet in a full block, little-endian
    size_t ntail_ = 0;
    uint64_t length_ = 0;
};

}  // namespace tw

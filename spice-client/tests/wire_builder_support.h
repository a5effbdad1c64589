// Little-endian byte builder for hand-made SPICE message bodies in tests.
#ifndef ORVA_TESTS_WIRE_BUILDER_SUPPORT_H
#define ORVA_TESTS_WIRE_BUILDER_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct Wire {
    std::vector<uint8_t> v;

    Wire &u8(uint32_t x) { v.push_back((uint8_t)x); return *this; }
    Wire &u16(uint32_t x) { u8(x & 0xff); return u8((x >> 8) & 0xff); }
    Wire &u32(uint32_t x) { u16(x & 0xffff); return u16(x >> 16); }
    Wire &u64(uint64_t x) { u32((uint32_t)x); return u32((uint32_t)(x >> 32)); }
    // Wire order of a rectangle: top, left, bottom, right.
    Wire &rect(int32_t top, int32_t left, int32_t bottom, int32_t right)
    {
        return u32((uint32_t)top).u32((uint32_t)left).u32((uint32_t)bottom).u32((uint32_t)right);
    }
    Wire &bytes(const std::string &s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
    Wire &zeros(size_t n) { v.insert(v.end(), n, 0); return *this; }
    Wire &append(const Wire &o) { v.insert(v.end(), o.v.begin(), o.v.end()); return *this; }
    size_t size() const { return v.size(); }
    // Overwrites a u32 already written at offset at.
    Wire &patch32(size_t at, uint32_t x)
    {
        for (int i = 0; i < 4; i++)
            v[at + i] = (uint8_t)(x >> (8 * i));
        return *this;
    }
};

#endif

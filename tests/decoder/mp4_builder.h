// A tiny builder of MP4 boxes for box-reader tests: big-endian fields, boxes, and the few boxes
// the reader looks at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace alphacut::mp4 {

using Bytes = std::vector<uint8_t>;

// The shifts put the most significant byte first and each cast keeps only the low 8 bits, so
// 0x00010000 becomes 00 01 00 00 whatever the host's byte order.
inline Bytes u32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The high half goes first; the cast to uint32_t drops the upper 32 bits to get the low half.
inline Bytes u64(uint64_t value) {
  Bytes out = u32(static_cast<uint32_t>(value >> 32));
  const Bytes low = u32(static_cast<uint32_t>(value));
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

inline Bytes zeros(size_t count) {
  return Bytes(count, 0);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes text(std::string_view four) {
  return Bytes(four.begin(), four.end());
}

// A box with an explicit 32-bit size field (which may lie).
inline Bytes box_sized(uint32_t size, std::string_view type, const Bytes& payload = {}) {
  return cat({u32(size), text(type), payload});
}

// The size field counts its own 8 header bytes (size and type), so a 12-byte payload gives 20. The
// sum is narrowed to 32 bits, so larger payloads need large_box().
inline Bytes box(std::string_view type, const Bytes& payload = {}) {
  return box_sized(static_cast<uint32_t>(8 + payload.size()), type, payload);
}

// A 32-bit size of 1 says that the real size follows the type as 64 bits. The header is then 16
// bytes, which that size includes.
inline Bytes large_box(std::string_view type, const Bytes& payload) {
  return cat({u32(1), text(type), u64(16 + payload.size()), payload});
}

// The version byte and three zero flag bytes come before the body, so an offset in the body is 4
// less than the same field's payload offset.
inline Bytes full_box(std::string_view type, uint8_t version, const Bytes& body) {
  return box(type, cat({Bytes{version, 0, 0, 0}, body}));
}

// The four varying terms of the display matrix in 16.16 fixed point, two's complement: 0x00010000
// is 1 and 0xFFFF0000 is -1.
struct Matrix {
  uint32_t a, b, c, d;
};
constexpr Matrix kIdentity{0x00010000, 0, 0, 0x00010000};
// With y pointing down, (x, y) goes to (-y, x), a clockwise quarter turn; kRotate270 swaps the
// signs for the opposite one.
constexpr Matrix kRotate90{0, 0x00010000, 0xFFFF0000, 0};
constexpr Matrix kRotate180{0xFFFF0000, 0, 0, 0xFFFF0000};
constexpr Matrix kRotate270{0, 0xFFFF0000, 0x00010000, 0};

// Track header with the display matrix at payload offset 40 (version 0) or 52 (version 1).
inline Bytes tkhd(uint8_t version, Matrix m) {
  // Nine fields, row by row. The last is 2.30 fixed point, unlike a to d, so 0x40000000 is 1.
  const Bytes matrix = cat(
      {u32(m.a), u32(m.b), u32(0), u32(m.c), u32(m.d), u32(0), u32(0), u32(0), u32(0x40000000)});
  // Version 1 widens two times and the duration from 32 to 64 bits, hence 12 more bytes before the
  // matrix. The last 8 bytes are width and height, left zero.
  return full_box("tkhd", version, cat({zeros(version == 1 ? 48 : 36), matrix, zeros(8)}));
}

inline Bytes mdhd_v0(uint32_t timescale, uint32_t duration) {
  return full_box("mdhd", 0, cat({zeros(8), u32(timescale), u32(duration), zeros(4)}));
}

// The two skipped times take 8 bytes each here, which puts the timescale at payload offset 20
// instead of 12. It stays 32 bits wide while the duration grows to 64.
inline Bytes mdhd_v1(uint32_t timescale, uint64_t duration) {
  return full_box("mdhd", 1, cat({zeros(16), u32(timescale), u64(duration), zeros(4)}));
}

// The handler type lands at payload offset 8, after version, flags and a zero field. The 13 zeros
// are 12 reserved bytes and the terminator of an empty name.
inline Bytes hdlr(std::string_view handler) {
  return full_box("hdlr", 0, cat({zeros(4), text(handler), zeros(13)}));
}

// Each pair is a run of samples and the ticks each one lasts; an empty list still writes a count
// of 0.
inline Bytes stts(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  Bytes body = u32(static_cast<uint32_t>(entries.size()));
  for (const auto& [count, delta] : entries) body = cat({body, u32(count), u32(delta)});
  return full_box("stts", 0, body);
}

inline Bytes minf(const Bytes& stbl_children) {
  return box("minf", cat({box("vmhd", zeros(12)), box("stbl", stbl_children)}));
}

inline Bytes trak(const Bytes& children) {
  return box("trak", children);
}

// A complete track: header, media header, handler and a one-entry sample table.
inline Bytes simple_trak(std::string_view handler, uint32_t timescale, uint32_t duration,
                         Matrix matrix = kIdentity) {
  // The one sample lasts the whole duration, so the sample table and the media header agree on the
  // track's length.
  return trak(cat({tkhd(0, matrix), box("mdia", cat({mdhd_v0(timescale, duration), hdlr(handler),
                                                     minf(stts({{1, duration}}))}))}));
}

inline Bytes moov(const Bytes& children) {
  return box("moov", cat({box("mvhd", zeros(100)), children}));
}

// Writes `bytes` to a scratch file under the build tree and returns its path.
inline std::string write_file(const std::string& name, const Bytes& bytes) {
  const std::filesystem::path dir = std::filesystem::path(ALPHACUT_FIXTURE_DIR) / "box_reader";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / name;
  // Truncating means a test that reuses a name replaces the earlier file; binary mode keeps bytes
  // such as 0x0A from being translated.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

}  // namespace alphacut::mp4

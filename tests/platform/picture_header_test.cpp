// A still picture's header read from its first bytes: the size of a PNG (IHDR) or JPEG (any
// start-of-frame marker), and the EXIF orientation of a JPEG's Exif segment or a PNG's eXIf chunk.
// The bytes are untrusted: truncated, malformed and out-of-range fields leave the size unknown and
// the orientation upright. Fixtures are short byte strings built here.
#include "platform/write/picture_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exif_fixture.h"

namespace alphacut::platform {
namespace {

using exif_fixture::big_endian_bytes;
using exif_fixture::exif_tiff;
using exif_fixture::little_endian_bytes;
using exif_fixture::png_chunk;

std::optional<PictureHeader> header_of(const std::string& bytes) {
  return read_picture_header(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

PictureOrientation orientation_of(const std::string& tiff) {
  return exif_orientation(std::span(reinterpret_cast<const uint8_t*>(tiff.data()), tiff.size()));
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::string png(uint32_t width, uint32_t height, const std::string& after_ihdr = "") {
  const std::string ihdr = big_endian_bytes(width, 4) + big_endian_bytes(height, 4) +
                           std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  return kPngSignature + png_chunk("IHDR", ihdr) + after_ihdr + png_chunk("IEND", "");
}

std::string segment(uint8_t marker, const std::string& body) {
  return std::string("\xFF") + static_cast<char>(marker) +
         big_endian_bytes(static_cast<uint32_t>(body.size() + 2), 2) + body;
}

// Start of frame: precision 8, the height and width, one component.
std::string start_of_frame(uint8_t marker, uint32_t width, uint32_t height) {
  return segment(marker, "\x08" + big_endian_bytes(height, 2) + big_endian_bytes(width, 2) +
                             std::string("\x01\x01\x11\x00", 4));
}

const std::string kSoi("\xFF\xD8", 2);
const std::string kJfif = segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));

std::string exif_segment(const std::string& tiff) {
  return segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

struct HeaderCase {
  const char* name;
  std::string bytes;
  std::optional<uint32_t> width, height;  // empty: no header
  PictureOrientation orientation = PictureOrientation::Upright;
};

TEST(PictureHeader, SizesAndOrientationsOfEveryLayout) {
  using O = PictureOrientation;
  const HeaderCase cases[] = {
      {"png", png(300, 200), 300, 200},
      {"png_exif", png(300, 200, png_chunk("eXIf", exif_tiff(6))), 300, 200, O::TurnedClockwise},
      // An eXIf after the picture data still counts while it is among the bytes read.
      {"png_exif_after_data",
       png(3, 2, png_chunk("IDAT", std::string(40, 'x')) + png_chunk("eXIf", exif_tiff(3, false))),
       3, 2, O::UpsideDown},
      {"png_ihdr_of_wrong_length", kPngSignature + png_chunk("IHDR", std::string(12, '\1')),
       std::nullopt, std::nullopt},
      {"png_of_no_width", png(0, 200), std::nullopt, std::nullopt},
      {"png_cut_in_ihdr", png(300, 200).substr(0, 20), std::nullopt, std::nullopt},
      {"png_without_ihdr_first", kPngSignature + png_chunk("gAMA", "abcd"), std::nullopt,
       std::nullopt},
      // A chunk whose declared length runs past the bytes ends the walk, the size kept.
      {"png_exif_cut", png(5, 4, big_endian_bytes(0xFFFFFFF0, 4) + "eXIf"), 5, 4},
      {"jpeg", kSoi + kJfif + start_of_frame(0xC0, 640, 480), 640, 480},
      {"jpeg_progressive_exif_little_endian",
       kSoi + kJfif + exif_segment(exif_tiff(8, false)) + start_of_frame(0xC2, 4000, 3000), 4000,
       3000, O::TurnedCounterClockwise},
      // Huffman tables (C4) are no start of frame; fill bytes and restart markers are skipped.
      {"jpeg_tables_fill_and_restart",
       kSoi + segment(0xC4, std::string(20, '\0')) + "\xFF\xFF\xFF\xD3" +
           start_of_frame(0xC1, 17, 9),
       17, 9},
      // Only the first Exif segment counts.
      {"jpeg_two_exif",
       kSoi + exif_segment(exif_tiff(5)) + exif_segment(exif_tiff(7)) + start_of_frame(0xC0, 8, 8),
       8, 8, O::Transposed},
      {"jpeg_scan_before_frame", kSoi + segment(0xDA, "abc") + start_of_frame(0xC0, 8, 8),
       std::nullopt, std::nullopt},
      {"jpeg_height_later", kSoi + start_of_frame(0xC0, 8, 0), std::nullopt, std::nullopt},
      {"jpeg_segment_cut", (kSoi + kJfif + start_of_frame(0xC0, 8, 8)).substr(0, 24), std::nullopt,
       std::nullopt},
      {"jpeg_length_below_two", kSoi + "\xFF\xE0" + std::string("\0\1", 2), std::nullopt,
       std::nullopt},
      {"jpeg_no_marker", kSoi + "ab" + start_of_frame(0xC0, 8, 8), std::nullopt, std::nullopt},
      {"neither", "GIF89a\x10\x00\x10\x00", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const HeaderCase& c : cases) {
    const std::optional<PictureHeader> header = header_of(c.bytes);
    ASSERT_EQ(header.has_value(), c.width.has_value()) << c.name;
    if (!header) continue;
    EXPECT_EQ(header->width, *c.width) << c.name;
    EXPECT_EQ(header->height, *c.height) << c.name;
    EXPECT_EQ(header->orientation, c.orientation) << c.name;
  }
}

TEST(PictureHeader, EveryOrientationValueInBothByteOrders) {
  for (uint32_t value = 1; value <= 8; ++value) {
    for (const bool big : {true, false}) {
      EXPECT_EQ(orientation_of(exif_tiff(value, big)), static_cast<PictureOrientation>(value))
          << value << (big ? " big" : " little");
    }
  }
}

// Whatever is wrong with the block, the picture is shown as stored.
TEST(PictureHeader, MalformedExifMeansUpright) {
  const std::string good = exif_tiff(6);
  const auto with = [&](size_t at, const std::string& bytes) {
    std::string changed = good;
    changed.replace(at, bytes.size(), bytes);
    return changed;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"value_zero", exif_tiff(0)},
      {"value_nine", exif_tiff(9)},
      {"no_byte_order_mark", with(0, "XX")},
      {"wrong_magic", with(2, big_endian_bytes(43, 2))},
      {"ifd_past_the_end", with(4, big_endian_bytes(0xFFFFFFFF, 4))},
      {"no_entries", with(8, big_endian_bytes(0, 2))},
      {"long_instead_of_short", with(24, big_endian_bytes(4, 2))},
      {"two_values", with(26, big_endian_bytes(2, 4))},
      {"cut_in_the_value", good.substr(0, 31)},
      {"cut_before_the_entry", good.substr(0, 20)},
      {"big_endian_read_as_little", "II" + good.substr(2)},
      {"empty", ""},
  };
  for (const auto& [name, tiff] : cases) {
    EXPECT_EQ(orientation_of(tiff), PictureOrientation::Upright) << name;
  }
  // The same block in a picture: its size still reads.
  const auto header = header_of(kSoi + exif_segment(with(4, little_endian_bytes(7, 4))) +
                                start_of_frame(0xC0, 8, 6));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->orientation, PictureOrientation::Upright);
  EXPECT_EQ(header->width, 8u);
}

}  // namespace
}  // namespace alphacut::platform

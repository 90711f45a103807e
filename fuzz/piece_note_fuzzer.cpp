// Feeds arbitrary text to the piece-note parser, as a piece file's comment tag: it must never
// crash, and a note it accepts must keep every promise the join relies on and read back the same
// from its own text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "split/piece_note.h"

namespace {

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "piece note accepted against its contract", what);
}

bool same(const alphacut::PieceNote& a, const alphacut::PieceNote& b) {
  const auto& x = a.settings;
  const auto& y = b.settings;
  // Two absent windows are equal. Once the first test holds, a present x.sound means y.sound is
  // present too, so both can be dereferenced. Ticks and timescale are compared separately: 1/2 and
  // 2/4 count as different.
  const bool same_sound =
      x.sound.has_value() == y.sound.has_value() &&
      (!x.sound || (x.sound->from.ticks() == y.sound->from.ticks() &&
                    x.sound->from.timescale() == y.sound->from.timescale() &&
                    x.sound->length.has_value() == y.sound->length.has_value()));
  return a.segment == b.segment && a.frames.first == b.frames.first &&
         a.frames.end == b.frames.end && a.frame_count == b.frame_count && a.input == b.input &&
         a.model == b.model && a.options == b.options && x.kind == y.kind &&
         x.background == y.background && x.start_ns == y.start_ns &&
         x.duration_ns == y.duration_ns && same_sound && a.input_path == b.input_path;
}

// The sound window in 100-ns units, as the join places it.
__int128 hundred_ns(const alphacut::MediaTimestamp& time) {
  // The product is formed in 128 bits because ticks times ten million can pass 64 bits. The
  // division drops the fraction: 1 tick at timescale 30000 gives 333.
  return __int128{time.ticks()} * 10'000'000 / time.timescale();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view carries its own length, so the text may hold NUL bytes and has no terminator after
  // it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto note = alphacut::parse_piece_note(text);
  if (!note) {
    check(!note.error().message().empty(), "empty error message");
    return 0;
  }
  check(note->segment.index >= 1 && note->segment.index <= note->segment.count, "piece number");
  // The range is half open: first 0 and end 10 cover frames 0 to 9, which is why end may equal the
  // frame count in the next check.
  check(note->frames.first < note->frames.end, "empty frame range");
  check(note->frames.end <= note->frame_count, "frames past the count");
  check(alphacut::is_file_identity(note->input), "input identity");
  check(alphacut::is_file_identity(note->model), "model identity");
  const alphacut::PieceOptions& options = note->settings;
  // Holds both ways: a composite must name its background, and any other kind must not carry one.
  check(options.background.has_value() == (options.kind == alphacut::OutputKind::Composite),
        "background without a composite");
  // An absent start or duration passes. A start of zero is allowed, a duration of zero is not.
  check(!options.start_ns || *options.start_ns >= 0, "negative start");
  check(!options.duration_ns || *options.duration_ns > 0, "duration not positive");
  if (options.sound) {
    check(options.names_a_part() && options.kind != alphacut::OutputKind::Mask,
          "sound window outside a cutout's part");
    const __int128 from = hundred_ns(options.sound->from);
    check(from >= 0 && from <= INT64_MAX, "sound start");
    if (options.sound->length) {
      // A length under one 100-ns unit becomes 0 and fails: 1 tick at timescale 20,000,000 is
      // 10,000,000 / 20,000,000. The sum below stays in 128 bits, so it cannot wrap before it is
      // compared.
      const __int128 length = hundred_ns(*options.sound->length);
      check(length > 0 && from + length < INT64_MAX, "sound length");
    }
  }
  check(!note->input_path || !note->input_path->empty(), "empty input path");
  // Writes the accepted note out and parses it again, so the writer must produce only text that
  // the parser takes.
  auto again = alphacut::parse_piece_note(alphacut::piece_note_text(*note));
  check(again.has_value(), "its own text refused");
  if (again) check(same(*note, *again), "its own text reads back otherwise");
  return 0;
}

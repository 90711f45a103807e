// The piece note: its text round-trips, its options are read into their values, and every field a
// hostile or damaged note can get wrong is refused with the field's reason.
#include "split/piece_note.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "split/file_identity.h"

namespace alphacut {
namespace {

// A file identity is the length in bytes, a colon and 32 hex digits. The two differ in both parts,
// so a note that mixed up input and model would not compare equal.
const std::string kInput = "1234:00ff00ff00ff00ff00ff00ff00ff00ff";
const std::string kModel = "99:0123456789abcdef0123456789abcdef";

// Spells out the note's fields in their required order, with a valid input and model. It does not
// use piece_note_text(), so it can serve as the expected text for the writer as well as input for
// the parser.
std::string note_with(const std::string& head, const std::string& options) {
  return "alphacut piece " + head + "; input " + kInput + "; model " + kModel + "; options " +
         options;
}

// Writes a note, compares it with text put together separately, then parses it back. Checking the
// text itself matters: a writer and a reader with the same mistake would still round-trip.
TEST(PieceNote, RoundTripsWithItsOptionsRead) {
  // The range is not derived from the piece number: an even split of 80 frames would give piece 3
  // of 8 the frames 20-30, yet 30-40 is accepted. The end is exclusive, as "0-5 of 5" below shows.
  const PieceNote note{Segment{3, 8},
                       {30, 40},
                       80,
                       kInput,
                       kModel,
                       "kind=cutout,ratio=0.25,max-dimension=none,start-ns=500,duration-ns=9000,"
                       "sound-from=28/25,sound-length=980000000/1000000000",
                       {}};
  const std::string text = piece_note_text(note);
  EXPECT_EQ(text, note_with("3/8; frames 30-40 of 80", note.options));
  const PieceNote read = parse_piece_note(text).value();
  EXPECT_EQ(read.segment, note.segment);
  EXPECT_EQ(read.frames.first, 30u);
  EXPECT_EQ(read.frames.end, 40u);
  EXPECT_EQ(read.frame_count, 80u);
  EXPECT_EQ(read.input, kInput);
  EXPECT_EQ(read.model, kModel);
  // The options come back as the same text, while their values are also read into settings, which
  // the checks below look at.
  EXPECT_EQ(read.options, note.options);
  EXPECT_EQ(read.settings.kind, OutputKind::Cutout);
  EXPECT_EQ(read.settings.start_ns, 500);
  EXPECT_EQ(read.settings.duration_ns, 9000);
  // Stops the test when there is no sound window, since the next two lines dereference it.
  ASSERT_TRUE(read.settings.sound);
  EXPECT_EQ(read.settings.sound->from, MediaTimestamp::create(28, 25).value());
  // The fractions are times in seconds: the sound starts at 28/25 = 1.12 s and lasts
  // 980000000/1000000000 = 0.98 s.
  EXPECT_EQ(read.settings.sound->length, MediaTimestamp::create(980000000, 1000000000).value());

  // The picture background holds a file identity, so its value has a colon of its own after
  // "picture:". With neither start-ns nor duration-ns the note does not name a part of the input.
  const PieceNote composite =
      parse_piece_note(
          note_with("1/1; frames 0-5 of 5",
                    "kind=composite,ratio=auto,max-dimension=720,background=picture:" + kModel))
          .value();
  EXPECT_EQ(composite.settings.kind, OutputKind::Composite);
  EXPECT_EQ(composite.settings.background, "picture:" + kModel);
  EXPECT_FALSE(composite.settings.names_a_part());
}

// The input's path rides after the options, escaped so that no byte of a path can end a field or
// the options, or leave the note's text (a newline, bytes that are not UTF-8).
TEST(PieceNote, InputPathRoundTripsWhateverItsBytes) {
  const std::string options = "kind=cutout,ratio=0.25,max-dimension=none";
  // Between them the paths hold the note's separators, the escape character itself, text that
  // looks like other fields, control bytes, bytes that are not UTF-8, and a valid multi-byte
  // character.
  const std::string paths[] = {
      "/videos/clip.mkv",
      "/a b/c;d=e,f/g%h.webm",
      "/videos/options kind=mask; input x/clip.mp4",
      std::string("/line\nbreak/\x01\x7f.mov"),
      std::string("/latin1-\xe9t\xe9/\xff\xfe.mp4"),
      "/\xe2\x82\xac/clip.mp4",
  };
  for (const std::string& path : paths) {
    PieceNote note{Segment{1, 2}, {0, 5}, 10, kInput, kModel, options, {}};
    // Set after construction, so the empty braces above leave the path absent, the same state as
    // in the last note of this test.
    note.input_path = path;
    const std::string text = piece_note_text(note);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // Pins the position too: the path follows the complete options, which must come out unchanged.
    EXPECT_TRUE(text.starts_with(note_with("1/2; frames 0-5 of 10", options) + "; path ")) << text;
    for (const char c : text) {
      // Only printable ASCII, 0x20 to 0x7e, may appear. Where char is signed a byte such as 0xe9
      // is negative, and where it is unsigned it is above 0x7f, so it fails the check either way.
      // The cast makes the message show 233 rather than a negative number.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c));
    }
    const PieceNote read = parse_piece_note(text).value();
    EXPECT_EQ(read.input_path, path);
    EXPECT_EQ(read.options, options);
    EXPECT_EQ(read.settings.kind, OutputKind::Cutout);
  }
  // A note of an older version names no path, and reads as before.
  const PieceNote older = parse_piece_note(note_with("1/2; frames 0-5 of 10", options)).value();
  // The field is optional when reading: its absence is not an error and is told apart from an
  // empty path, which the parser refuses.
  EXPECT_FALSE(older.input_path);
  EXPECT_EQ(older.options, options);
  // The other direction: a note without a path is written with no "; path " field at all.
  PieceNote without{Segment{1, 2}, {0, 5}, 10, kInput, kModel, options, {}};
  EXPECT_EQ(piece_note_text(without), note_with("1/2; frames 0-5 of 10", options));
}

// Every way a note can be wrong, each with the reason the join shows under the piece's name.
TEST(PieceNote, RefusesEveryMalformedField) {
  // Valid on its own, so a case that appends one option or changes the head has a single flaw and
  // gets that flaw's reason.
  const std::string mask = "kind=mask,ratio=0.25,max-dimension=none";
  // A start makes this a piece of a part of the input, which a sound window requires. The sound
  // cases can then get past that check to the one they are about.
  const std::string part = "kind=cutout,ratio=0.25,max-dimension=none,start-ns=1";
  // Some rows sit on a boundary. Frames 5-5 are empty and 5-11 run past the 10 counted, while
  // 99999999999999999999 does not fit in 64 bits. The kind has to be the first option, so a valid
  // kind in second place is refused as missing. In the last sound case each value of 922337203685
  // seconds passes alone, but start plus length, 1844674407370, is out of range.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "it carries no piece note"},
      {"Lavf59.27.100", "it carries no piece note"},
      {note_with("9/8; frames 0-5 of 10", mask), "its piece number is malformed"},
      {"alphacut piece 1/2; frames 0-5 of 10; model " + kModel, "its fields are not in order"},
      {note_with("1/2; frames 5-5 of 10", mask),
       "its frames 5-5 are not a range within the 10 counted"},
      {note_with("1/2; frames 6-5 of 10", mask),
       "its frames 6-5 are not a range within the 10 counted"},
      {note_with("2/2; frames 5-11 of 10", mask),
       "its frames 5-11 are not a range within the 10 counted"},
      {note_with("1/2; frames 0-5 of 99999999999999999999", mask),
       "its frames are malformed or out of range"},
      {note_with("1/2; frames -1-5 of 10", mask), "its frames are malformed or out of range"},
      {"alphacut piece 1/2; frames 0-5 of 10; input 1234:00ff00ff00ff00ff; model " + kModel +
           "; options " + mask,
       "it names its input by its first MiB only, as older versions did: write the pieces again "
       "with this version"},
      {"alphacut piece 1/2; frames 0-5 of 10; input " + kInput + "; model 99:xyz; options " + mask,
       "its model's identity is malformed"},
      {note_with("1/2; frames 0-5 of 10", "kind=matte,ratio=0.25,max-dimension=none"),
       "the options name no output kind"},
      {note_with("1/2; frames 0-5 of 10", "ratio=0.25,kind=mask,max-dimension=none"),
       "the options name no output kind"},
      {note_with("1/2; frames 0-5 of 10", "kind=mask,ratio=0.25"),
       "the options lack the ratio or the maximum dimension"},
      {note_with("1/2; frames 0-5 of 10", mask + ",ratio=0.5"), "option ratio is given twice"},
      {note_with("1/2; frames 0-5 of 10", mask + ",colour=red"), "option colour is unknown"},
      {note_with("1/2; frames 0-5 of 10", "kind=mask,ratio=1.5,max-dimension=none"),
       "option ratio is malformed"},
      {note_with("1/2; frames 0-5 of 10", "kind=mask,ratio=0.25,max-dimension=-1"),
       "option max-dimension is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + ",start-ns=-1"), "option start-ns is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + ",duration-ns=0"),
       "option duration-ns is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + ",background=00ff00"),
       "a background is given for a composite, and only for one"},
      {note_with("1/2; frames 0-5 of 10", "kind=composite,ratio=0.25,max-dimension=none"),
       "a background is given for a composite, and only for one"},
      {note_with("1/2; frames 0-5 of 10",
                 "kind=composite,ratio=0.25,max-dimension=none,background=picture:12:ab"),
       "option background is malformed"},
      // Sound windows: only a cutout's or composite's part has one, and it must be sane.
      {note_with("1/2; frames 0-5 of 10", mask + ",start-ns=1,sound-from=0/25"),
       "a sound window belongs only to a cutout or composite piece of a part"},
      {note_with("1/2; frames 0-5 of 10",
                 "kind=cutout,ratio=0.25,max-dimension=none,"
                 "sound-from=0/25"),
       "a sound window belongs only to a cutout or composite piece of a part"},
      {note_with("1/2; frames 0-5 of 10", part + ",sound-length=1/25"),
       "sound-length is given without sound-from"},
      {note_with("1/2; frames 0-5 of 10", part + ",sound-from=-1/25"),
       "sound-from is before the input's start or out of range"},
      {note_with("1/2; frames 0-5 of 10", part + ",sound-from=9223372036854775807/1"),
       "sound-from is before the input's start or out of range"},
      {note_with("1/2; frames 0-5 of 10", part + ",sound-from=1/0"),
       "option sound-from is malformed"},
      {note_with("1/2; frames 0-5 of 10", part + ",sound-from=1/25,sound-length=0/25"),
       "sound-length is not a positive time in range"},
      {note_with("1/2; frames 0-5 of 10", part + ",sound-from=1/25,sound-length=-5/25"),
       "sound-length is not a positive time in range"},
      {note_with("1/2; frames 0-5 of 10",
                 part + ",sound-from=922337203685/1,sound-length=922337203685/1"),
       "the sound's window ends out of range"},
      // The path: escaped bytes only, not empty, given once, and last.
      {note_with("1/2; frames 0-5 of 10", mask + "; path "), "its input path is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + "; path /a;b"), "its input path is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + "; path /a%2"), "its input path is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + "; path /a%zz"), "its input path is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + "; path /a b"), "its input path is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + "; path /a; path /b"),
       "its input path is malformed"},
      {note_with("1/2; frames 0-5 of 10", mask + "; folder /a"), "its fields are not in order"},
      {note_with("1/2; frames 0-5 of 10", mask + "; "), "its fields are not in order"},
  };
  for (const auto& c : cases) {
    const auto note = parse_piece_note(c.text);
    // Ends the test at the first text that is wrongly accepted, because there is no error to read
    // in that case.
    ASSERT_FALSE(note) << c.text;
    // Compares the whole reason, so a note refused by a different check than the intended one
    // fails here.
    EXPECT_EQ(note.error().message(), c.reason) << c.text;
  }
}

// The identity covers every byte: two files of one length that differ only at their end differ.
TEST(FileIdentity, HashesTheWholeFile) {
  // The two large files are the same 3 MiB up to their last byte, so an identity built from the
  // length and the beginning alone would make them equal.
  const std::string dir = ::testing::TempDir();
  const std::string a = dir + "/identity_a.bin", b = dir + "/identity_b.bin";
  std::string bytes(3 << 20, 'x');
  // The temporary stream closes at the end of the statement, so all bytes are written before the
  // file is hashed. Opening also truncates a file left by an earlier run.
  std::ofstream(a, std::ios::binary) << bytes;
  bytes.back() = 'y';
  std::ofstream(b, std::ios::binary) << bytes;
  const std::string first = file_identity(a).value();
  // The part before the colon is the decimal length, here 3145728.
  EXPECT_EQ(first.substr(0, first.find(':')), std::to_string(3 << 20));
  EXPECT_TRUE(is_file_identity(first));
  EXPECT_NE(first, file_identity(b).value());
  // Hashing an unchanged file again must give the same text, since identities are compared as
  // strings.
  EXPECT_EQ(first, file_identity(a).value());
  // XXH3-128 of the empty input, its published value.
  const std::string empty = dir + "/identity_empty.bin";
  // Opening the stream is what creates the file; nothing is written, so its length is 0.
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_EQ(file_identity(empty).value(), "0:99aa06d3014798d86001c324468d497f");
  const auto missing = file_identity(dir + "/identity_missing.bin");
  // Needed before error() is read on the next line.
  ASSERT_FALSE(missing);
  // The outermost message is at index 0, so index 1 is the cause beneath it, the system's own
  // reason.
  EXPECT_EQ(missing.error().chain().at(1), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace alphacut

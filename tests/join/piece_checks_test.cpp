// The join's checks of a set of pieces: notes edited by hand (relabelled, moved, given other
// counts, kinds or sound) are refused with a message naming the piece, however consistent they
// are among themselves.
#include "join/piece_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace alphacut {
namespace {

// Serves as both input and model of every piece, so the cases below differ only in frames, options
// and streams.
const std::string kIdentity = "1234:00ff00ff00ff00ff00ff00ff00ff00ff";

// Piece K of a run of `bounds.size() - 1` pieces over frames bounds[0]..bounds.back() of `count`,
// at 25 frames per second on the input's own clock, as a mask run writes it.
Piece piece(uint32_t index, const std::vector<uint64_t>& bounds, uint64_t count,
            const std::string& options = "kind=mask,ratio=0.25,max-dimension=none") {
  // The index counts from 1 and must be below bounds.size(), because the piece covers bounds[index
  // - 1] up to, but not including, bounds[index].
  Piece p;
  p.path = "p" + std::to_string(index) + ".mp4";
  const uint64_t first = bounds[index - 1], end = bounds[index];
  p.note.segment = Segment{index, static_cast<uint32_t>(bounds.size() - 1)};
  p.note.frames = {first, end};
  p.note.frame_count = count;
  p.note.input = p.note.model = kIdentity;
  p.note.options = options;
  // Settings come from parsing a note with the same options, so the two agree. Only the settings
  // are kept: the piece number and frame range in this text are there to make it parse. Options
  // that do not parse would fail at value().
  std::string text = "alphacut piece 1/1; frames 0-1 of 1; input " + kIdentity + "; model " +
                     kIdentity + "; options " + options;
  p.note.settings = parse_piece_note(text).value().settings;
  // The container and codec suit a mask or a composite; a test that needs a valid cutout has to
  // replace both.
  p.summary.container = "mov,mp4,m4a,3gp,3g2,mj2";
  p.summary.codec = "h264";
  p.summary.pictures = static_cast<int64_t>(end - first);
  // Times count in units of 100 ns: a frame at 25 per second lasts 400,000 of them, so frame 66
  // begins at 26,400,000, or 2.64 s.
  p.summary.first_time = static_cast<int64_t>(first) * 400'000;
  p.summary.end_time = static_cast<int64_t>(end) * 400'000;
  p.summary.starts_with_key = true;
  return p;
}

// Pieces 1..N of the split of frames `bounds` as the run wrote them.
std::vector<Piece> run_of(const std::vector<uint64_t>& bounds, uint64_t count,
                          const std::string& options = "kind=mask,ratio=0.25,max-dimension=none") {
  std::vector<Piece> pieces;
  for (uint32_t k = 1; k < bounds.size(); ++k) pieces.push_back(piece(k, bounds, count, options));
  return pieces;
}

// The streams of each piece are checked before the set as a whole. A case aimed at the set must
// therefore keep its picture counts in step with its edited frame ranges, or the stream check
// refuses it first.
Status check_all(std::vector<Piece> pieces) {
  for (const Piece& p : pieces) AC_TRY(check_piece_streams(p));
  return check_piece_set(pieces);
}

TEST(PieceChecks, PiecesAsTheirRunsWroteThemPass) {
  // Boundary k of n lies at first + length * k / n, rounded down: 100 frames in three give 33 and
  // 66, and frames 20-50 give 30 and 40. At 25 frames per second a start of 800,000,000 ns is
  // frame 20, and a duration of 1,200,000,000 ns is 30 frames.
  EXPECT_TRUE(check_all(run_of({0, 33, 66, 100}, 100)));
  // A part of the clip: frames 20-50, its split counted from the part's first frame.
  EXPECT_TRUE(check_all(run_of({20, 30, 40, 50}, 100,
                               "kind=mask,ratio=0.25,max-dimension=none,"
                               "start-ns=800000000,duration-ns=1200000000")));
  EXPECT_TRUE(check_all(run_of({40, 70, 100}, 100,
                               "kind=mask,ratio=auto,max-dimension=none,"
                               "start-ns=1600000000")));
  // The last piece, which reads to the input's end, may hold a frame the count missed.
  std::vector<Piece> longer = run_of({0, 5, 10}, 10);
  // Six pictures for the five frames 5-10: the surplus is accepted in the last piece only.
  longer.back().summary.pictures = 6;
  EXPECT_TRUE(check_all(longer));
}

TEST(PieceChecks, EditedNotesAreRefusedNamingThePiece) {
  const struct {
    const char* name;
    std::function<std::vector<Piece>()> pieces;
    std::string message;
  } cases[] = {
      {"pieces 2 and 3 of 3 relabelled as a run of 2",
       [] {
         // The two pieces meet and number themselves 1/2 and 2/2, so only the first frame, 33
         // instead of 0, gives them away.
         std::vector<Piece> run = run_of({0, 33, 66, 100}, 100);
         run[1].note.segment = {1, 2};
         run[2].note.segment = {2, 2};
         return std::vector<Piece>{run[1], run[2]};
       },
       "piece p2.mp4 is piece 1/2 but starts at frame 33, not at the input's first frame"},
      {"last piece ending before the count",
       [] {
         std::vector<Piece> run = run_of({0, 33, 66, 100}, 100);
         // Every note gets the same new count, so the notes still agree with one another; the end
         // at 100 does not reach it.
         for (Piece& p : run) p.note.frame_count = 120;
         return run;
       },
       "piece p3.mp4 is piece 3/3 but ends at frame 100, not at the end of the 120 frames "
       "counted"},
      {"boundary moved between two pieces",
       [] {
         // These pieces meet and cover all 100 frames, but the first boundary of an even split in
         // three is 33.
         return run_of({0, 30, 66, 100}, 100);
       },
       "piece p1.mp4 holds frames 0-30 where piece 1/3 of frames 0-100 holds 0-33"},
      {"a gap between pieces",
       [] {
         std::vector<Piece> run = run_of({0, 33, 66, 100}, 100);
         // The picture count follows the shortened range, 65 - 33 = 32, so the case gets past the
         // stream check and reaches the gap.
         run[1].note.frames.end = 65;
         run[1].summary.pictures = 32;
         return run;
       },
       "pieces p2.mp4 and p3.mp4 do not meet: the first ends at frame 65, the second begins at "
       "frame 66"},
      {"overlapping pieces",
       [] {
         std::vector<Piece> run = run_of({0, 33, 66, 100}, 100);
         run[2].note.frames.first = 60;
         run[2].summary.pictures = 40;
         return run;
       },
       "pieces p2.mp4 and p3.mp4 do not meet: the first ends at frame 66, the second begins at "
       "frame 60"},
      {"pieces given in reverse meet once sorted, but times that do not meet are refused",
       [] {
         std::vector<Piece> run = run_of({0, 33, 66, 100}, 100);
         // One unit of 100 ns is enough to be refused. The pieces are given in reverse, yet the
         // message names p2 before p3, so they are put in order before neighbours are compared.
         run[2].summary.first_time += 1;
         return std::vector<Piece>{run[2], run[1], run[0]};
       },
       "pieces p2.mp4 and p3.mp4 do not meet: the first ends at 2.6400000 s, the second begins "
       "at 2.6400001 s"},
      {"a part's pieces whose boundary moved",
       [] {
         // Options with a start let the run begin past frame 0, so the check goes on to the
         // boundary: 30 frames in three put it at 20 + 10 = 30, not 31.
         return run_of({20, 31, 40, 50}, 100,
                       "kind=mask,ratio=0.25,max-dimension=none,start-ns=1,duration-ns=2");
       },
       "piece p1.mp4 holds frames 20-31 where piece 1/3 of frames 20-50 holds 20-30"},
      {"mask pieces relabelled as cutouts",
       [] {
         return run_of({0, 50, 100}, 100, "kind=cutout,ratio=0.25,max-dimension=none");
       },
       "piece p1.mp4 holds h264 pictures, which are not what a cutout run writes"},
      {"a piece holding fewer pictures than its note",
       [] {
         std::vector<Piece> run = run_of({0, 50, 100}, 100);
         run[1].summary.pictures = 49;
         return run;
       },
       "piece p2.mp4 holds 49 frame(s) where 50 were written: it is incomplete or damaged"},
      {"a piece before the last holding more",
       [] {
         // One picture too many is refused here, though the last piece of a run may have it.
         std::vector<Piece> run = run_of({0, 50, 100}, 100);
         run[0].summary.pictures = 51;
         return run;
       },
       "piece p1.mp4 holds 51 frame(s) where 50 were written: it is incomplete or damaged"},
  };
  for (const auto& c : cases) {
    const Status status = check_all(c.pieces());
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

TEST(PieceChecks, CutoutsAndCompositesMustBeCodedAsTheirKind) {
  // Codec and container are judged together: for a cutout, prores passes in the mov family and vp9
  // in webm, and either one in the other's container is refused.
  const struct {
    const char* kind;
    const char* codec;
    const char* container;
    bool accepted;
  } cases[] = {
      {"cutout", "prores", "mov,mp4,m4a,3gp,3g2,mj2", true},
      {"cutout", "vp9", "matroska,webm", true},
      {"cutout", "prores", "matroska,webm", false},
      {"cutout", "vp9", "mov,mp4,m4a,3gp,3g2,mj2", false},
      {"composite", "h264", "mov,mp4,m4a,3gp,3g2,mj2", true},
      {"composite", "prores", "mov,mp4,m4a,3gp,3g2,mj2", false},
      {"mask", "vp9", "matroska,webm", false},
  };
  for (const auto& c : cases) {
    std::string options = std::string("kind=") + c.kind + ",ratio=0.25,max-dimension=none";
    // The background has to be in the text before piece() parses it into settings.
    if (std::string(c.kind) == "composite") options += ",background=00ff00";
    Piece p = piece(1, {0, 10}, 10, options);
    // Replaces the h264 in mp4 that piece() fills in, leaving the note as it was.
    p.summary.codec = c.codec;
    p.summary.container = c.container;
    EXPECT_EQ(check_piece_streams(p).has_value(), c.accepted) << c.kind << " " << c.codec;
  }
}

}  // namespace
}  // namespace alphacut

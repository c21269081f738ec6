/*
 * Tests ContentCover: each cover() gives a new word, and drawn() lifts the cover only for the
 * latest word while the window is shown, and only once.
 */
#include <gtest/gtest.h>

#include "shell/content_cover.h"

namespace velmora {
namespace {

TEST(ContentCover, LiftedOnlyByTheLatestCoveringsWordWhileTheWindowShows) {
  ContentCover cover;
  EXPECT_FALSE(cover.drawn(0, true)) << "nothing covered";

  const auto first = cover.cover();
  EXPECT_TRUE(cover.covered());
  EXPECT_FALSE(cover.drawn(first, false)) << "drawn while the window is hidden";
  EXPECT_TRUE(cover.covered());
  const auto second = cover.cover();
  EXPECT_NE(first, second);
  EXPECT_FALSE(cover.drawn(first, true)) << "the word about an earlier covering";
  EXPECT_TRUE(cover.covered());
  EXPECT_TRUE(cover.drawn(second, true));
  EXPECT_FALSE(cover.covered());
  EXPECT_FALSE(cover.drawn(second, true)) << "lifted once";
}

}  // namespace
}  // namespace velmora

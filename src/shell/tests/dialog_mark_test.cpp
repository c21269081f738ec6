/*
 * Tests own_dialog_text: a dialog text is the page's own only when it starts with the mark, which
 * is then cut off; any other text, or an empty mark, gives nothing.
 */
#include <gtest/gtest.h>

#include "shell/dialog_mark.h"

namespace velmora {
namespace {

TEST(ScriptDialogs, OnlyTextsThatCarryTheMarkAreThePagesOwn) {
  const std::string mark = "3f9a0c";
  struct Case {
    const char* what;
    std::string message;
    std::string mark;
    std::optional<std::string> shown;
  };
  // A bare mark yields an empty text, while a mark further on or only part of it at the start
  // yields none.
  const Case cases[] = {
      {"the page's alert", mark + "Fatto.", mark, "Fatto."},
      {"the page's empty alert", mark, mark, ""},
      {"a document's alert", "Sessione scaduta: reinserisci il PIN del Vault", mark, std::nullopt},
      {"the mark later in the text", "Sessione scaduta " + mark, mark, std::nullopt},
      {"a part of the mark", "3f9a0Sessione", mark, std::nullopt},
      {"an empty text", "", mark, std::nullopt},
      {"no mark set", "Fatto.", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(own_dialog_text(c.message, c.mark), c.shown) << c.what;
}

}  // namespace
}  // namespace velmora

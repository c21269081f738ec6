/*
 * Tests the page's message channel end to end: parse_channel_message reads JSON under a nesting
 * cap, from_app_page hears a message only from the app's URI carrying the exact launch token, and
 * js_string_literal, answer_json and page_answer_script build the script that settles one pending
 * call in the page.
 */
#include <gtest/gtest.h>

#include "shell/channel.h"

namespace velmora {
namespace {

TEST(ChannelMessage, KeepsTheEnvelopeAndDropsOnlyWhatNestsTooDeep) {
  // Two hundred nested arrays go past kMaxMessageDepth, so too_deep is set, yet the envelope's id
  // and token and the sibling y must survive intact.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto m = parse_channel_message(R"({"id":7,"token":"t","cmd":"c","args":{"x":)" + deep + R"(,"y":[1]}})");
  EXPECT_TRUE(m.too_deep);
  ASSERT_TRUE(m.json.is_object());
  EXPECT_EQ(m.json["id"], 7);
  EXPECT_EQ(m.json["token"], "t");
  EXPECT_EQ(m.json["args"]["y"], nlohmann::json({1}));
  int levels = 0;
  // Follows the first element down, counting array levels; what is kept of x must stay under the
  // cap.
  for (const nlohmann::json* x = &m.json["args"]["x"]; x->is_array() && !x->empty(); x = &x->front()) ++levels;
  EXPECT_LT(levels, kMaxMessageDepth);

  // Brackets inside a JSON string are text, so they add no depth and the flag stays clear.
  auto fine = parse_channel_message(R"({"id":1,"args":{"x":[[{"a":"]]]]"}]]}})");
  EXPECT_FALSE(fine.too_deep);
  EXPECT_EQ(fine.json["args"]["x"][0][0]["a"], "]]]]");

  // Cut or empty input gives a discarded value rather than throwing, so callers test is_discarded.
  EXPECT_TRUE(parse_channel_message("{\"a\":").json.is_discarded());
  EXPECT_TRUE(parse_channel_message("").json.is_discarded());
}

TEST(ChannelMessage, OnlyTheAppsOwnPageIsHeard) {
  struct Case {
    const char* what;
    const char* uri;
    const char* message;
    const char* token;
    bool heard;
  };
  // The token must be a top-level string equal to the expected one, case included; a number whose
  // text matches, a nested token, a missing URI or an empty expected token all fail.
  const Case cases[] = {
      {"the app's page with the token", "velmora://app/index.html", R"({"token":"t0k","lang":"de"})", "t0k", true},
      {"no token", "velmora://app/index.html", R"({"lang":"de"})", "t0k", false},
      {"another token", "velmora://app/index.html", R"({"token":"t0K","lang":"de"})", "t0k", false},
      {"the token as a number", "velmora://app/index.html", R"({"token":7})", "7", false},
      {"only the bare text", "velmora://app/index.html", R"("de")", "t0k", false},
      {"the token inside another object", "velmora://app/index.html", R"({"x":{"token":"t0k"}})", "t0k", false},
      {"the web view elsewhere", "https://example.com/", R"({"token":"t0k"})", "t0k", false},
      {"the web view showing nothing", nullptr, R"({"token":"t0k"})", "t0k", false},
      {"a launch without a token", "velmora://app/index.html", R"({"token":""})", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_app_page(c.uri, parse_channel_message(c.message).json, c.token), c.heard) << c.what;
  }
}

TEST(ChannelAnswer, TextsBecomeJavaScriptStringLiterals) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Quotes, backslashes and control bytes are escaped, U+2028 and U+2029 too since JavaScript
  // cannot hold them raw in a literal; other non-ASCII passes unchanged. Each invalid byte becomes
  // one U+FFFD, so an encoded surrogate's three bytes give three.
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quotes and backslashes", "a\"b\\c'd`e", R"("a\"b\\c'd`e")"},
      {"control characters", std::string("\n\r\t\x01\x1f\0x", 7), R"("\n\r\t\u0001\u001f\u0000x")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other non-ASCII stays as it is", "\u00e8\u2027\u202a\U0001F600", "\"\u00e8\u2027\u202a\U0001F600\""},
      {"bytes that are not UTF-8", "a\xff" "b\xe2\x80" "c", "\"a\uFFFDb\uFFFDc\""},
      {"an encoded surrogate is not UTF-8", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"a script end tag is only text", "</script>", "\"</script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << c.what;
}

TEST(ChannelAnswer, TheScriptSettlesOneCallWithItsAnswer) {
  // On success the value text is placed raw under "value"; on failure the message is quoted as a
  // JSON string under "error".
  EXPECT_EQ(answer_json(true, "{\"a\":1}"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(answer_json(false, "no \"key\"\u2028"), R"({"ok":false,"error":"no \"key\"\u2028"})");
  // The script calls the page's handler only if it exists, passing the token, the call id and the
  // answer's JSON as a string literal, and ends with void 0. With "bad\\" the backslash doubles
  // once in the JSON and again in the literal, giving four.
  EXPECT_EQ(page_answer_script("tok", 42, true, "null"),
            R"(window.__velmoraShellAnswer&&window.__velmoraShellAnswer("tok",42,"{\"ok\":true,\"value\":null}");void 0;)");
  EXPECT_EQ(page_answer_script("tok", 1, false, "bad\\"),
            R"(window.__velmoraShellAnswer&&window.__velmoraShellAnswer("tok",1,"{\"ok\":false,\"error\":\"bad\\\\\"}");void 0;)");
}

}  // namespace
}  // namespace velmora

#include "Json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using zun::core::json::parse;

TEST(JsonTest, ReadsEveryKindOfValue) {
  const auto v = parse(R"( {"a": [1, -2.5e1, 0], "b": {"c": "x\"\\\/\n\u00e9\ud83d\ude00"}, "d": true, "e": null} )");
  ASSERT_TRUE(v.isObject());
  const auto& a = v.find("a")->array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].number(), -25.0);
  EXPECT_EQ(v.find("b")->find("c")->string(), "x\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v.find("d")->boolean());
  EXPECT_TRUE(v.find("e")->isNull());
  EXPECT_EQ(v.find("zz"), nullptr);
  EXPECT_EQ(v.members()[0].first, "a");  // document order is kept
}

TEST(JsonTest, RefusesMalformedText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "JSON line 1 column 1: unexpected end of text"},
      {"{\"a\" 1}", "JSON line 1 column 6: expected ':'"},
      {"[1,]", "unexpected character"},
      {"[1] 2", "unexpected text after the document"},
      {"01", "unexpected text after the document"},
      {"1.", "malformed number"},
      {"-", "malformed number"},
      {"1e999", "number out of range"},
      {"\"abc", "unterminated string"},
      {"\"a\nb\"", "control character in string"},
      {"\"\\x\"", "unknown escape"},
      {"\"\\ud800\"", "lone surrogate"},
      {"{\"a\": 1, \"a\": 2}", "duplicate member \"a\""},
      {"[\n\n  tru]", "JSON line 3 column 3: unexpected character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(JsonTest, LimitsNesting) {
  const std::string deep(100000, '[');
  EXPECT_THROW(parse(deep), std::runtime_error);
  EXPECT_NO_THROW(parse(std::string(64, '[') + std::string(64, ']')));
}

}  // namespace

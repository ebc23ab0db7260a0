#include "JsonDocument.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using zun::core::json::parse;

TEST(JsonDocumentTest, ReadsEveryKindOfValueInDocumentOrder) {
  const auto v = parse(R"( {"z": [1, -2.5e1, 0], "b": {"c": "x\"\\\/\n\u00e9\ud83d\ude00"}, "d": true, "e": null} )");
  ASSERT_TRUE(v.is_object());
  const auto& a = v.at("z");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].get<double>(), -25.0);
  EXPECT_EQ(v.at("b").at("c").get<std::string>(), "x\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v.at("d").get<bool>());
  EXPECT_TRUE(v.at("e").is_null());
  EXPECT_FALSE(v.contains("zz"));
  EXPECT_EQ(v.begin().key(), "z");  // document order is kept
  EXPECT_EQ(std::next(v.begin()).key(), "b");
}

TEST(JsonDocumentTest, RefusesMalformedTextWithItsPlace) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "JSON line 1 column 1: syntax error while parsing value - unexpected end of input"},
      {"{\"a\" 1}", "JSON line 1 column 6: syntax error while parsing object separator"},
      {"[1,]", "JSON line 1 column 4: syntax error while parsing value - unexpected ']'"},
      {"[1] 2", "JSON line 1 column 5: syntax error while parsing value - unexpected number literal; expected end of input"},
      {"01", "expected end of input"},
      {"1.", "invalid number"},
      {"-", "invalid number"},
      {"1e999", "number out of range: 1e999"},
      {"[0, 1e400]", "JSON line 1 column 9: number out of range: 1e400"},
      {"\"abc", "missing closing quote"},
      {"\"a\nb\"", "control character U+000A (LF) must be escaped"},
      {"\"\\x\"", "forbidden character after backslash"},
      {"\"\\ud800\"", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\xff\"", "ill-formed UTF-8 byte"},
      {"{\"a\": 1, \"a\": 2}", "JSON line 1 column 13: duplicate member \"a\""},
      {"{\"a\": {\"b\": 1},\n \"c\": {\"b\": 1, \"b\": 2}}", "JSON line 2 column 19: duplicate member \"b\""},
      {"[\n\n  tru]", "JSON line 3 column 6: syntax error while parsing value - invalid literal"},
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

TEST(JsonDocumentTest, TheSameKeyInDifferentObjectsIsNoDuplicate) {
  const auto v = parse(R"([{"a": 1, "b": {"a": 2}}, {"a": 3}])");
  EXPECT_EQ(v[0].at("b").at("a").get<int>(), 2);
  EXPECT_EQ(v[1].at("a").get<int>(), 3);
}

TEST(JsonDocumentTest, LimitsNesting) {
  for (const std::size_t depth : {65u, 100000u}) {
    SCOPED_TRACE(depth);
    try {
      parse(std::string(depth, '[') + std::string(depth, ']'));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "JSON line 1 column 65: nested too deeply");
    }
  }
  EXPECT_NO_THROW(parse(std::string(64, '[') + std::string(64, ']')));
}

}  // namespace

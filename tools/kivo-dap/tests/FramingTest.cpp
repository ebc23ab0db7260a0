#include <kivo/dap/Framing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::dap {
namespace {

std::vector<std::string> drain(FrameReader& r) {
  std::vector<std::string> out;
  while (auto m = r.next()) out.push_back(*m);
  return out;
}

TEST(FramingTest, MessagesSurviveAnySplitOfTheStream) {
  const std::string stream = encodeFrame(R"({"seq":1})") + encodeFrame("") +
                             "content-length:  3 \r\nContent-Type: application/vscode-jsonrpc\r\n\r\n\xc3\xa4x" +
                             encodeFrame("{\"a\":\"\r\n\r\n\"}");
  const std::vector<std::string> want = {R"({"seq":1})", "", "\xc3\xa4x", "{\"a\":\"\r\n\r\n\"}"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader r;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      r.feed(std::string_view(stream).substr(i, piece));
      for (auto& m : drain(r)) got.push_back(m);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST(FramingTest, IncompleteMessageWaitsAndKeepsItsBytes) {
  FrameReader r;
  r.feed("Content-Length: 5\r\n\r\nab");
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.pending(), 23u);
  r.feed("cdeContent-Len");
  EXPECT_EQ(r.next(), "abcde");
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.pending(), 11u);
}

TEST(FramingTest, BrokenHeadersAreRefused) {
  const std::vector<std::string> bad = {
      "Content-Type: x\r\n\r\n{}",                       // no length
      "Content-Length: 2x\r\n\r\n{}",                    // not a number
      "Content-Length: -2\r\n\r\n{}",                    // negative
      "Content-Length:\r\n\r\n{}",                       // empty
      "Content-Length 2\r\n\r\n{}",                      // no colon
      "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",  // twice
      "Content-Length: 99999999999999999999999\r\n\r\n",  // overflows
      "Content-Length: 1001\r\n\r\n",                    // longer than the bound
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    FrameReader r(1000);
    r.feed(b);
    EXPECT_THROW(r.next(), FramingError);
  }
}

TEST(FramingTest, EndlessHeaderIsRefusedBeforeItsEnd) {
  FrameReader r;
  r.feed(std::string(kMaxHeaderBytes, 'X'));
  EXPECT_FALSE(r.next());
  r.feed("X");
  EXPECT_THROW(r.next(), FramingError);
}

// A header may end right at the bound however its last bytes arrive: read
// in small pieces, its first bytes past the bound can be the empty line.
TEST(FramingTest, HeaderAtTheBoundIsTakenInAnyPieces) {
  for (std::size_t end : {kMaxHeaderBytes - 1, kMaxHeaderBytes, kMaxHeaderBytes + 1}) {
    std::string stream = "Content-Length: 2\r\nX-Pad: ";
    stream.append(end - stream.size(), 'p');
    stream += "\r\n\r\n{}";
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, stream.size()}) {
      SCOPED_TRACE(testing::Message() << "header end " << end << ", pieces of " << piece);
      FrameReader r;
      std::vector<std::string> got;
      bool refused = false;
      for (std::size_t i = 0; i < stream.size() && !refused; i += piece) {
        r.feed(std::string_view(stream).substr(i, piece));
        try {
          for (auto& m : drain(r)) got.push_back(m);
        } catch (const FramingError&) {
          refused = true;
        }
      }
      EXPECT_EQ(refused, end > kMaxHeaderBytes);
      EXPECT_EQ(got, refused ? std::vector<std::string>{} : std::vector<std::string>{"{}"});
    }
  }
}

}  // namespace
}  // namespace kivo::dap

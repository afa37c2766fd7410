#include "sdk/httpclient/reply_body.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace sdk::httpclient {
namespace {

TEST(ReplyBody, GrowsWithoutLosingBytes) {
  ReplyBody body;
  EXPECT_TRUE(body.empty());
  EXPECT_EQ("", body.view());
  EXPECT_EQ(0u, body.capacity());

  std::string want;
  for (int i = 0; i < 20000; ++i) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(body.Append(piece));
    want += piece;
  }
  EXPECT_EQ(want, body.view());
  EXPECT_GE(body.capacity(), want.size());
  EXPECT_LT(body.capacity(), 2 * want.size() + 8192) << "grows by doubling, not more";
  EXPECT_TRUE(body.Append(""));
  EXPECT_EQ(want.size(), body.size());
}

TEST(ReplyBody, ReservesWholePagesAndKeepsContentWhenGrown) {
  ReplyBody body;
  ASSERT_TRUE(body.Reserve(1));
  const std::size_t page = body.capacity();
  EXPECT_GE(page, 1u);
  ASSERT_TRUE(body.Append("abc"));
  ASSERT_TRUE(body.Reserve(page * 64 + 1));
  EXPECT_EQ(page * 65, body.capacity());
  EXPECT_EQ("abc", body.view());
  ASSERT_TRUE(body.Reserve(10)) << "a smaller reservation keeps what is there";
  EXPECT_EQ(page * 65, body.capacity());
}

TEST(ReplyBody, MovesAndReleases) {
  ReplyBody a;
  ASSERT_TRUE(a.Append("hello"));
  ReplyBody b(std::move(a));
  EXPECT_EQ("hello", b.view());
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is documented
  EXPECT_EQ(0u, a.capacity());

  ReplyBody c;
  ASSERT_TRUE(c.Append("old"));
  c = std::move(b);
  EXPECT_EQ("hello", c.view());
  c.Release();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(0u, c.capacity());
  ASSERT_TRUE(c.Append("again"));
  EXPECT_EQ("again", c.view());
}

TEST(ReplyBody, RefusesWhatCannotBeMapped) {
  ReplyBody body;
  ASSERT_TRUE(body.Append("keep"));
  EXPECT_FALSE(body.Reserve(static_cast<std::size_t>(-1)));
  EXPECT_EQ("keep", body.view());
}

}  // namespace
}  // namespace sdk::httpclient

#include "core/bytes.hpp"

#include <gtest/gtest.h>

using nqw::Bytes;
using nqw::BytesMut;

TEST(Bytes, SplitCarvesFromOneBlock) {
    BytesMut buf(64);
    buf.append(std::string_view("hello"));
    Bytes a = buf.split();
    buf.append(std::string_view("world!"));
    Bytes b = buf.split();
    EXPECT_EQ(a.view(), "hello");
    EXPECT_EQ(b.view(), "world!");
    EXPECT_EQ(a.data() + 5, b.data());
    EXPECT_EQ(buf.capacity(), 64u - 11u);
}

TEST(Bytes, SliceClampsToBounds) {
    Bytes b = Bytes::copy_from(std::string_view("abcdef"));
    EXPECT_EQ(b.slice(2, 2).view(), "cd");
    EXPECT_EQ(b.slice(4).view(), "ef");
    EXPECT_TRUE(b.slice(10, 3).empty());
    EXPECT_EQ(b.slice(5, 100).view(), "f");
}

TEST(Bytes, GrowingAfterSplitKeepsEarlierViews) {
    BytesMut buf(4);
    buf.append(std::string_view("ab"));
    Bytes a = buf.split();
    buf.append(std::string_view("0123456789"));  // outgrows the block
    EXPECT_EQ(a.view(), "ab");
    EXPECT_EQ(buf.freeze().view(), "0123456789");
}

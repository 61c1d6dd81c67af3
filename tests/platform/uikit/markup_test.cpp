// The kit's XML reader: UTF-8 from memory, a byte-order mark skipped, only the five named
// entities decoded.
#include <gtest/gtest.h>

#include "ui/markup.h"

namespace {

TEST(Markup, ReadsElementsAttributesAndText) {
  std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<doc a=\"1\" b=\"x &amp; y\">\n  <one>&lt;中文&gt; &quot;q&quot; &apos;s&apos;"
      "</one>\n  <!-- c -->\n  <two k=\"v&#10;w\">a&#10;b&amp;#10;</two>\n  <three/>\n</doc>";
  ui::CMarkup xml;
  ASSERT_TRUE(xml.LoadFromMem(text.data(), text.size()));
  ui::CMarkupNode root = xml.GetRoot();
  ASSERT_TRUE(root.IsValid());
  EXPECT_EQ(root.GetName(), L"doc");
  ASSERT_EQ(root.GetAttributeCount(), 2);
  EXPECT_EQ(root.GetAttributeName(1), L"b");
  EXPECT_EQ(root.GetAttributeValue(1), L"x & y");
  EXPECT_EQ(root.GetAttributeValue(L"a"), L"1");
  EXPECT_EQ(root.GetAttributeValue(L"missing"), L"");
  EXPECT_FALSE(root.HasAttribute(L"missing"));
  ui::CMarkupNode one = root.GetChild();
  EXPECT_EQ(one.GetName(), L"one");
  EXPECT_EQ(one.GetValue(), L"<中文> \"q\" 's'");
  ui::CMarkupNode two = one.GetSibling();  // the comment is passed over
  EXPECT_EQ(two.GetName(), L"two");
  EXPECT_EQ(two.GetValue(), L"a&#10;b&#10;");
  EXPECT_EQ(two.GetAttributeValue(L"k"), L"v&#10;w");
  ui::CMarkupNode three = two.GetSibling();
  EXPECT_EQ(three.GetValue(), L"");
  EXPECT_FALSE(three.HasChildren());
  EXPECT_FALSE(three.GetSibling().IsValid());
  EXPECT_EQ(root.GetChild(L"three").GetName(), L"three");
  EXPECT_FALSE(root.GetChild(L"four").IsValid());
  EXPECT_FALSE(ui::CMarkupNode().GetChild().IsValid());
}

TEST(Markup, MalformedTextDoesNotLoad) {
  for (const std::string& text : {std::string("<a><b></a>"), std::string(""), std::string("plain text"),
                                  std::string("\xEF\xBB\xBF")}) {
    ui::CMarkup xml;
    EXPECT_FALSE(xml.LoadFromMem(text.data(), text.size())) << text;
    EXPECT_FALSE(xml.GetRoot().IsValid());
  }
}

}  // namespace

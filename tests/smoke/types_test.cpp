#include <windows.h>
#include <gtest/gtest.h>

// Record layouts shared with Windows peers rely on these widths.
TEST(Win32Types, WidthsMatchWindows) {
  EXPECT_EQ(sizeof(DWORD), 4u);
  EXPECT_EQ(sizeof(LONG), 4u);
  EXPECT_EQ(sizeof(WORD), 2u);
  EXPECT_EQ(sizeof(SYSTEMTIME), 16u);
  EXPECT_EQ(sizeof(FILETIME), 8u);
  EXPECT_EQ(sizeof(GUID), 16u);
}

// Prints, for the resources THEME 110, icon 107 and icon 108 of this program, "<name> <size>"
// when found or "<name> missing <error>" when not, one line each. Started by the resource tests
// to see what a separate process finds (with and without $KESTRUN_REMOVE_RESOURCES).
#include <windows.h>

#include <cstdio>

int main() {
  struct Query {
    const char* label;
    LPCWSTR type;
    unsigned id;
  } queries[] = {{"THEME/110", L"THEME", 110}, {"ICON/107", RT_GROUP_ICON, 107}, {"ICON/108", RT_GROUP_ICON, 108}};
  for (const auto& q : queries) {
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(q.id), q.type);
    if (!res) {
      std::printf("%s missing %u\n", q.label, static_cast<unsigned>(GetLastError()));
      continue;
    }
    std::printf("%s %u\n", q.label, static_cast<unsigned>(SizeofResource(nullptr, res)));
  }
  return 0;
}

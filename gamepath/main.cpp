// Orrikel.exe: the game path search helper (no window, no arguments).
#include "searchhelper.h"

int main() { return SearchHelperMain(); }

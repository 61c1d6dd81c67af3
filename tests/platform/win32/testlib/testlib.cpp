// A stand-in engine library for the module tests: two exported entry points and a counter
// that shows whether a second LoadLibrary shares the loaded instance.
extern "C" {
__attribute__((visibility("default"))) int TestAdd(int a, int b) { return a + b; }

static int g_calls = 0;
__attribute__((visibility("default"))) int TestCount() { return ++g_calls; }
}

#include "lib/run.hpp"

#if defined(_WIN32)
#include <windows.h>
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { murla::app::run(); }
#else
int main() { murla::app::run(); }
#endif

#include <cstdio>

int main(int, char**) {
    std::fputs("usage: WendarSetup --install [--maintain-host]\nthe installer is not available in this build yet\n",
               stderr);
    return 2;
}

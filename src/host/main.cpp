#include <cstdio>

int main(int, char**) {
    std::fputs("usage: OrvDeviceHost --service\nthe device service is not available in this build yet\n", stderr);
    return 2;
}

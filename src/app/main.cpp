#include <cstdio>

int main(int, char**) {
    std::fputs("usage: OrvConsole [--local-qa] [--permission-host-status | --permission-host-vault-probe [--cleanup]]\n"
               "the console is not available in this build yet\n",
               stderr);
    return 2;
}

/*
 * Plays the mysqld role by handing the arguments on unchanged.
 */
#include "fake_common.h"

int main(int argc, char** argv) {
    return fakeMain("mysqld", argc, argv);
}

#include <cstring>

#include "fake_common.h"

// One interpreter plays two roles: the event system runs with the
// application's "-b", the web server with the interpreter's "-S".
int main(int argc, char** argv) {
    const char* role = "php";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-b") == 0) {
            role = "eventsystem";
        } else if (std::strcmp(argv[i], "-S") == 0) {
            role = "webserver";
        }
    }
    return fakeMain(role, argc, argv);
}

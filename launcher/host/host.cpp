// What the launcher asks of the host: the user, the port probe, pauses, and
// the addresses under which the web server can be reached.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console.h"
#include "platform.h"

int isAdmin() {
    return geteuid() == 0 ? 1 : 0;
}

namespace {

enum class PortProbe { free, busy, failed };

void reportProbeFailure(const char* call, unsigned short port, int error) {
    printColoured(errorColour, "Could not test port %d: %s failed: %s (%d)\n", static_cast<int>(port), call,
                  std::strerror(error), error);
}

PortProbe probePort(const char* address, unsigned short port) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        reportProbeFailure("socket", port, errno);
        return PortProbe::failed;
    }
    // A port left in TIME_WAIT by a web server that just stopped can be bound
    // again by the next one, which sets the same option; a listener still
    // makes the probe fail. Without it such a port only looks busy.
    int reuse = 1;
    if (setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        reportProbeFailure("setsockopt(SO_REUSEADDR)", port, errno);
    }
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = inet_addr(address);
    int bound = bind(probe, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress);
    // A busy port's reason is the caller's to show.
    int error = errno;
    close(probe);
    errno = error;
    return bound == 0 ? PortProbe::free : PortProbe::busy;
}

} // namespace

// A probe that could not even be made (no socket for the launcher) says
// nothing about the port: it is reported and the port is taken as it is;
// the web server then reports a port it cannot bind.
int bindPort(const char* address, unsigned short port) {
    switch (probePort(address, port)) {
    case PortProbe::free:
        return 1;
    case PortProbe::busy:
        return 0;
    case PortProbe::failed:
        break;
    }
    return -1;
}

// Sleeps the whole time; only the port prompt uses it, before any child runs.
void pauseMilliseconds(int milliseconds) {
    flushConsole();
    timespec request{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

namespace {

__attribute__((format(printf, 3, 0))) void printAddressesOf(const ifaddrs* list, int family, const char* format,
                                                         int32_t webPort) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) {
            continue;
        }
        char text[46];
        const void* address = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        if (inet_ntop(family, address, text, sizeof text) != nullptr) {
            printConsole(format, text, webPort);
        }
    }
}

} // namespace

void printPossibleURLs(const LauncherConfig* config) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        list = nullptr;
    }
    printColoured(statusColour, "Possible IPv4 URLs:\n");
    printAddressesOf(list, AF_INET, "http://%s:%d/\n", config->webPort);
    printColoured(statusColour, "Possible IPv6 URLs:\n");
    printAddressesOf(list, AF_INET6, "http://[%s]:%d/\n", config->webPort);
    writeConsoleText("\n");
    if (list != nullptr) {
        freeifaddrs(list);
    }
}


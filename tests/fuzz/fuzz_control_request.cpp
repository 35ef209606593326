// The control endpoint's request reader, as clients that anyone of the
// launcher's user can start reach it: a real endpoint on a temporary root,
// clients connected to it in this process, and a loop of this file's own that
// services it as the launcher's loop does, until nothing is left to read.
//
// The input: one byte of settings, then records that each send a piece of a
// client's byte stream.
//   settings  bits 4..7: 1 + value % 9 clients (one more than the endpoint
//             serves at a time); bit 0: each client ends its side once the
//             records are done; bit 1: the loop accepts a stop or a restart
//             (else refuses it); bit 2: the answer flips with each request
//   record    a header byte H, a length byte N, then 1 + N bytes (257 more
//             with bit 5 of H), cut to what the input holds; with bit 7 of H
//             the header alone. Client H % 16 (modulo the count) sends them,
//             connecting first if it has not; bit 4: it then ends its side;
//             bit 6: the clock moves on by the request deadline first.
//
// A model of the documented behaviour, apart from the reader's byte loop,
// says what each client is told and whether its connection stays: the first
// line within the first 256 bytes, a trailing CR dropped, "status",
// "status-json", "stop", "stop-force" or "restart", anything with a zero byte
// or any other word an unknown request; 256 bytes without a line
// end a request too long; an end after nothing a silent close, after
// something the request it makes; a client past its deadline refused; the
// ninth connection at once busy; a stop follows the progress lines until it
// ends. Besides, the loop checks that a stop or a restart comes back exactly
// when the model expects it, from this process's own credentials; that the
// descriptors to poll and the time to sleep fit the clients that wait; that
// the endpoint never stays readable without progress; and that no descriptor
// is left behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control_endpoint.h"
#include "control_protocol.h"
#include "control_status.h"
#include "platform.h"

namespace {

constexpr int64_t deadlineMs = 2000;
constexpr size_t modelRequestLimit = 256;
constexpr int servedAtOnce = 8;
constexpr size_t clientLimit = 9; // one more than it serves
constexpr const char* refusalReason = "it is starting";
constexpr const char* progressLine = "waiting for MySQL (pid 12)";

char root[64];
char endpointPath[128];

RunSnapshot sample;
int snapshotsTaken = 0;

void takeSample(RunSnapshot* snapshot, void*) {
    *snapshot = sample;
    ++snapshotsTaken;
}

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

std::string printable(const std::string& bytes) {
    std::string shown;
    for (unsigned char c : bytes) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        shown += escaped;
    }
    return shown;
}

std::string formatted(bool json) {
    static char text[8192];
    TextBuffer buffer = textBufferOn(text, sizeof text);
    if (json) {
        formatStatusJson(sample, &buffer);
    } else {
        formatStatusText(sample, &buffer);
    }
    return std::string(buffer.bytes, buffer.length);
}

// ---------------------------------------------------------------- the model

enum class Stage { unconnected, reading, following, closed };

struct ModelClient {
    Stage stage = Stage::unconnected;
    bool ended = false;   // its own side is shut
    std::string stream;   // what it sent while the endpoint read
    std::string told;     // what the endpoint must have sent it
};

struct Model {
    std::vector<ModelClient> clients;
    bool acceptRequests;
    bool flipAnswers;
    int requests = 0;
    int statusRequests = 0;
};

int inUse(const Model& model) {
    int count = 0;
    for (const ModelClient& client : model.clients) {
        count += client.stage == Stage::reading || client.stage == Stage::following ? 1 : 0;
    }
    return count;
}

void closeWith(ModelClient* client, const std::string& line) {
    client->told += line;
    client->stage = Stage::closed;
}

// What a complete request line leads to; returns the action the loop is
// handed, which the model then answers.
ControlAction request(Model* model, ModelClient* client, std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    bool plain = line.find('\0') == std::string::npos;
    if (plain && (line == "status" || line == "status-json")) {
        ++model->statusRequests;
        closeWith(client, formatted(line == "status-json"));
        return ControlAction::none;
    }
    if (plain && (line == "stop" || line == "stop-force" || line == "restart")) {
        bool accepted = model->acceptRequests != (model->flipAnswers && model->requests % 2 == 1);
        ++model->requests;
        if (!accepted) {
            closeWith(client, std::string("error: ") + refusalReason + "\n");
        } else if (line == "restart") {
            closeWith(client, "restarting\n");
        } else {
            client->told += "stopping\n";
            client->stage = Stage::following;
            for (ModelClient& each : model->clients) {
                if (each.stage == Stage::following) {
                    each.told += std::string(progressLine) + "\n";
                }
            }
        }
        return line == "stop" ? ControlAction::stop
               : line == "stop-force" ? ControlAction::forcedStop : ControlAction::restart;
    }
    closeWith(client, "error: unknown request\n");
    return ControlAction::none;
}

// The endpoint looks at the first 256 bytes only.
ControlAction readWhatCame(Model* model, ModelClient* client) {
    std::string seen = client->stream.substr(0, modelRequestLimit);
    size_t newline = seen.find('\n');
    if (newline != std::string::npos) {
        return request(model, client, seen.substr(0, newline));
    }
    if (seen.size() == modelRequestLimit) {
        closeWith(client, "error: request too long\n");
    }
    return ControlAction::none;
}

ControlAction modelSend(Model* model, ModelClient* client, const std::string& bytes) {
    if (client->ended) {
        return ControlAction::none;
    }
    if (client->stage == Stage::unconnected) {
        if (inUse(*model) == servedAtOnce) {
            closeWith(client, "error: busy\n");
            return ControlAction::none;
        }
        client->stage = Stage::reading;
    }
    if (client->stage != Stage::reading) {
        return ControlAction::none; // a follower's bytes are dropped; a closed client's go nowhere
    }
    client->stream += bytes;
    return readWhatCame(model, client);
}

ControlAction modelEnd(Model* model, ModelClient* client) {
    bool wasOpen = !client->ended && client->stage != Stage::unconnected;
    client->ended = client->ended || client->stage != Stage::unconnected;
    if (!wasOpen) {
        return ControlAction::none;
    }
    if (client->stage == Stage::following) {
        client->stage = Stage::closed;
    } else if (client->stage == Stage::reading) {
        if (client->stream.empty()) {
            client->stage = Stage::closed;
        } else {
            // A stop made by the end is answered, and the end then frees the
            // follower's place as any follower's end does.
            ControlAction action = request(model, client, client->stream);
            if (client->stage == Stage::following) {
                client->stage = Stage::closed;
            }
            return action;
        }
    }
    return ControlAction::none;
}

// Which clients wait for their request line now: when the clock moves on,
// these are past their deadline.
std::vector<bool> readersNow(const Model& model) {
    std::vector<bool> readers;
    for (const ModelClient& client : model.clients) {
        readers.push_back(client.stage == Stage::reading);
    }
    return readers;
}

void modelDeadline(Model* model, const std::vector<bool>& overdue) {
    for (size_t i = 0; i < model->clients.size(); ++i) {
        if (overdue[i] && model->clients[i].stage == Stage::reading) {
            closeWith(&model->clients[i], "error: no request within 2 s\n");
        }
    }
}

// ---------------------------------------------------------------- the clients

struct Client {
    int descriptor = -1;
    bool ended = false;
};

int connectClient() {
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", endpointPath);
    if (descriptor < 0 || connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fault("a client cannot connect", std::strerror(errno));
    }
    return descriptor;
}

// Sends what the endpoint takes; a connection it has closed takes nothing.
void clientSend(Client* client, const std::string& bytes) {
    if (client->descriptor < 0) {
        client->descriptor = connectClient();
    }
    if (client->ended || bytes.empty()) {
        return;
    }
    ssize_t sent = send(client->descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0 && static_cast<size_t>(sent) != bytes.size()) {
        fault("a client's send was cut short");
    }
}

void clientEnd(Client* client) {
    if (client->descriptor >= 0 && !client->ended) {
        shutdown(client->descriptor, SHUT_WR);
        client->ended = true;
    }
}

// What the endpoint sent, and whether it has closed its side (an end of
// file, or a reset where it closed with bytes of ours unread).
std::string received(int descriptor, bool* closed) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        ssize_t count = recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0) {
            bytes.append(chunk, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        *closed = count == 0 || errno == ECONNRESET;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNRESET) {
            fault("a client's receive failed", std::strerror(errno));
        }
        return bytes;
    }
}

// ---------------------------------------------------------------- the loop

struct Loop {
    int64_t nowMs = 1000000;
    bool acceptRequests = false;
    bool flipAnswers = false;
    int answered = 0;
    std::vector<ControlRequest> handed; // in this step
};

bool endpointReadable() {
    pollfd descriptors[controlDescriptorLimit];
    int count = controlPollDescriptors(descriptors, controlDescriptorLimit);
    return poll(descriptors, static_cast<nfds_t>(count), 0) > 0;
}

// Services the endpoint until it has nothing more to read, answering what
// it hands over as the launcher's loop would; a request always gets one more
// call, which looks at the deadlines as every call does.
void settle(Loop* loop) {
    loop->handed.clear();
    for (int calls = 0;; ++calls) {
        if (calls == 64) {
            fault("the endpoint stays readable without progress");
        }
        ControlRequest request = controlService(loop->nowMs, takeSample, nullptr);
        if (request.action != ControlAction::none) {
            bool accepted = loop->acceptRequests != (loop->flipAnswers && loop->answered % 2 == 1);
            ++loop->answered;
            loop->handed.push_back(request);
            controlAnswer(request, accepted, refusalReason);
            if (accepted && request.action != ControlAction::restart) {
                controlProgress(progressLine);
            }
            continue;
        }
        if (!endpointReadable()) {
            return;
        }
    }
}

void checkHanded(const Loop& loop, ControlAction expected) {
    size_t expectedCount = expected == ControlAction::none ? 0 : 1;
    if (loop.handed.size() != expectedCount) {
        fault("the loop was handed another number of requests", std::to_string(loop.handed.size()) + " for " +
                                                                    std::to_string(expectedCount));
    }
    if (expectedCount == 1) {
        const ControlRequest& request = loop.handed[0];
        if (request.action != expected || request.uid != geteuid() || request.pid != getpid()) {
            fault("a request with another action or another sender");
        }
    }
}

void checkWaiting(const Loop& loop, const Model& model) {
    int reading = 0;
    int following = 0;
    for (const ModelClient& client : model.clients) {
        reading += client.stage == Stage::reading ? 1 : 0;
        following += client.stage == Stage::following ? 1 : 0;
    }
    pollfd descriptors[controlDescriptorLimit];
    int count = controlPollDescriptors(descriptors, controlDescriptorLimit);
    if (count != 1 + reading + following) {
        fault("descriptors to poll other than the waiting clients",
              std::to_string(count) + " for " + std::to_string(reading) + " reading and " +
                  std::to_string(following) + " following");
    }
    // Every reader left was taken at the present time: the rest ran out.
    int timeout = controlTimeoutMs(loop.nowMs);
    if (timeout != (reading > 0 ? static_cast<int>(deadlineMs) : -1)) {
        fault("a sleep that does not fit the readers", std::to_string(timeout));
    }
}

void checkClients(std::vector<Client>* clients, const Model& model) {
    for (size_t i = 0; i < clients->size(); ++i) {
        Client& client = (*clients)[i];
        const ModelClient& expected = model.clients[i];
        if (client.descriptor < 0) {
            continue;
        }
        bool closed = false;
        std::string bytes = received(client.descriptor, &closed);
        if (bytes != expected.told) {
            fault("a client was told other bytes",
                  "client " + std::to_string(i) + " got \"" + printable(bytes) + "\", the model \"" +
                      printable(expected.told) + "\" after \"" + printable(expected.stream) + "\"");
        }
        if (closed != (expected.stage == Stage::closed)) {
            fault(closed ? "a connection closed that the model keeps" : "a connection kept that the model closes",
                  "client " + std::to_string(i) + " after \"" + printable(expected.stream) + "\"");
        }
    }
}

int lowestFreeDescriptor() {
    int descriptor = dup(STDERR_FILENO);
    close(descriptor);
    return descriptor;
}

} // namespace

// The endpoint's console: a failure to open it is this target's fault.
void writeConsole(const char* bytes, size_t length) {
    fault("the endpoint wrote to the console", std::string(bytes, length));
}

void writeConsoleMessage(const char*, const char* text, size_t length) {
    fault("the endpoint wrote to the console", std::string(text, length));
}

void flushConsole() {}
void flushConsoleBeforeInput() {}

namespace {

char lib[96];

// At the end of the run; each input's reset has removed the socket.
void removeRoot() {
    rmdir(lib);
    rmdir(root);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A socket's path is short: a long TMPDIR is not used.
    const char* temporary = std::getenv("TMPDIR");
    if (temporary == nullptr || temporary[0] == '\0' || std::strlen(temporary) > 32) {
        temporary = "/tmp";
    }
    std::snprintf(root, sizeof root, "%s/zarvo-fuzz-control.XXXXXX", temporary);
    if (mkdtemp(root) == nullptr) {
        fault("no temporary root", std::strerror(errno));
    }
    std::snprintf(lib, sizeof lib, "%s/lib", root);
    if (mkdir(lib, 0700) != 0) {
        fault("no lib under the temporary root", std::strerror(errno));
    }
    std::atexit(removeRoot);
    std::snprintf(endpointPath, sizeof endpointPath, "%s/%s", root, controlEndpointName);
    sample = RunSnapshot{};
    sample.launcherPid = getpid();
    sample.phase = RunPhase::running;
    sample.uptimeMs = 61000;
    sample.webPort = 8080;
    std::snprintf(sample.url, sizeof sample.url, "http://127.0.0.1:8080/");
    sample.childCount = 1;
    sample.children[0] = ChildSnapshot{"MySQL", ChildState::running, 12, 60000, false, 0};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t settings = data[0];
    size_t clientCount = 1 + static_cast<size_t>(settings >> 4) % clientLimit;
    int freeDescriptorAtStart = lowestFreeDescriptor();

    if (!controlOpen(root)) {
        fault("the endpoint did not open");
    }
    Loop loop;
    loop.acceptRequests = (settings & 2) != 0;
    loop.flipAnswers = (settings & 4) != 0;
    Model model;
    model.clients.resize(clientCount);
    model.acceptRequests = loop.acceptRequests;
    model.flipAnswers = loop.flipAnswers;
    std::vector<Client> clients(clientCount);
    snapshotsTaken = 0;

    size_t at = 1;
    while (at < size) {
        uint8_t header = data[at++];
        std::string bytes;
        if ((header & 0x80) == 0) {
            size_t length = at < size ? 1 + data[at++] + ((header & 0x20) != 0 ? 257 : 0) : 0;
            length = length < size - at ? length : size - at;
            bytes.assign(reinterpret_cast<const char*>(data + at), length);
            at += length;
        }
        size_t which = (header & 0x0f) % clientCount;

        std::vector<bool> overdue = readersNow(model);
        if ((header & 0x40) != 0) {
            loop.nowMs += deadlineMs;
        }
        clientSend(&clients[which], bytes);
        ControlAction expected = modelSend(&model, &model.clients[which], bytes);
        settle(&loop);
        if ((header & 0x40) != 0) {
            modelDeadline(&model, overdue);
        }
        checkHanded(loop, expected);
        if ((header & 0x10) != 0) {
            clientEnd(&clients[which]);
            expected = modelEnd(&model, &model.clients[which]);
            settle(&loop);
            checkHanded(loop, expected);
        }
        checkWaiting(loop, model);
    }
    for (size_t i = 0; (settings & 1) != 0 && i < clientCount; ++i) {
        clientEnd(&clients[i]);
        ControlAction expected = modelEnd(&model, &model.clients[i]);
        settle(&loop);
        checkHanded(loop, expected);
    }
    checkWaiting(loop, model);
    // The silent ones run out of time.
    std::vector<bool> overdue = readersNow(model);
    loop.nowMs += deadlineMs;
    settle(&loop);
    modelDeadline(&model, overdue);
    checkWaiting(loop, model);

    checkClients(&clients, model);
    if (snapshotsTaken != model.statusRequests) {
        fault("snapshots taken other than the status requests");
    }
    controlResetForTests();
    for (Client& client : clients) {
        if (client.descriptor >= 0) {
            close(client.descriptor);
        }
    }
    if (lowestFreeDescriptor() != freeDescriptorAtStart) {
        fault("a descriptor was left open");
    }
    struct stat status;
    if (lstat(endpointPath, &status) == 0) {
        fault("the endpoint's socket file is left after the reset");
    }
    return 0;
}

// The backend as an HTTP peer during start-up (readiness and the
// single-instance ping, against raw sockets that say exactly what a test
// wants) and as a child process (start, stop).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "launcher/backend.h"
#include "launcher/log.h"
#include "launcher/tokens.h"
#include "sandbox_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::ScopedEnv;
using qel::testing::TempDir;

// What to send on a connection: pieces written with a pause before each.
struct Piece {
    std::string bytes;
    // Zero by default, so a piece listed with only its bytes goes out right behind the one before
    // it.
    std::chrono::milliseconds pauseBefore{0};
};
using Script = std::function<std::vector<Piece>(const std::string& request)>;

// Port 0 lets the kernel choose a free port, which portOf then reads back. The caller owns the
// descriptor; -1 means that bind or listen failed and nothing is left open.
int listenLoopback(int port = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets a port be bound again while old connections on it still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the bound address, since a socket bound to port 0 learns its number only
// from bind. The port comes back in network byte order, hence the ntohs.
int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A loopback server that answers each connection by a script; with silent
// set it accepts and never answers. Records every request head.
class ScriptedServer {
public:
    // The socket already listens when the constructor returns, so a test may connect at once: the
    // kernel queues the connection until run() gets to accept it.
    explicit ScriptedServer(Script script, bool silent = false, int port = 0)
        : script_(std::move(script)), silent_(silent) {
        fd_ = listenLoopback(port);
        if (fd_ < 0) throw std::runtime_error("listen failed");
        port_ = portOf(fd_);
        // Started last, because run() reads fd_ as soon as the thread begins.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and only then are the
    // descriptors closed. Closing fd_ earlier would leave run() polling a closed descriptor, or
    // one reused for something else.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        // The server thread is the one that fills held_, so after the join it can be read without
        // a lock.
        for (int c : held_) ::close(c);
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so a test can look at it while the server thread goes on
    // appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Serves one connection at a time: a script with long pauses holds up the next accept.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit is what lets the loop notice stop_ when no client comes, and so
            // bounds how long the destructor waits for an idle server.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // The connection stays open in held_. Closing it would tell the client that no answer
            // is coming, and the timeouts under test would not be reached.
            if (silent_) {
                held_.push_back(c);
                continue;
            }
            std::string req;
            char buf[4096];
            // Reads up to the blank line that ends a request head, which may arrive in several
            // pieces. Two seconds without data, or a closed connection, also ends the loop, and
            // whatever came by then is still recorded and given to the script.
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the answer is sent, so a client that has its reply can rely on
                // its request being in requests().
                std::lock_guard lock(mu_);
                requests_.push_back(req);
            }
            for (const Piece& piece : script_(req)) {
                // The pause gives the bytes sent before it time to be read on their own.
                // MSG_NOSIGNAL keeps a client that has already hung up from ending the whole test
                // program with SIGPIPE.
                std::this_thread::sleep_for(piece.pauseBefore);
                ::send(c, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    Script script_;
    bool silent_;
    int fd_ = -1, port_ = 0;
    // Atomic because the destructor sets it on the test's thread while run() reads it on its own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    // Guarded by mu_: the server thread appends while the test reads.
    std::vector<std::string> requests_;
    std::vector<int> held_;
};

// The lambda keeps its own copy of the reply, so the script may outlive the text it was built
// from. It sends that one piece whatever the request says.
Script always(std::string reply) {
    return [reply](const std::string&) { return std::vector<Piece>{{reply}}; };
}

// Each line in headers must bring its own CRLF, because Content-Length follows directly behind it.
// The length is taken from the body, so "qel-invoice" gives "Content-Length: 11".
std::string reply(const std::string& statusLine, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Measured on the steady clock, so a change of the system time cannot disturb the limits checked
// with it.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Lets the kernel pick a port and releases it again, so that a connection to it is refused rather
// than left waiting.
int closedPort() {
    const int fd = listenLoopback();
    const int port = portOf(fd);
    ::close(fd);
    return port;
}

// ---- readiness ----------------------------------------------------------------

TEST(AppReady, IdentityHeaderDecidesWhateverTheStatus) {
    struct Case {
        const char* name;
        std::string reply;
        bool ready;
    };
    const Case cases[] = {
        {"401 with a version", reply("401 Unauthorized", "Server: QELInvoice/1.0\r\n", "no"), true},
        {"500 with a version", reply("500 Internal Server Error", "Server: QELInvoice/2.7.1\r\n", ""), true},
        {"exactly the prefix", reply("200 OK", "Server: QELInvoice\r\n", "{}"), true},
        {"header name in other case", reply("200 OK", "sErVeR: QELInvoice x\r\n", ""), true},
        {"value in lower case", reply("200 OK", "Server: qelinvoice/1.0\r\n", ""), false},
        {"nine bytes of the prefix", reply("200 OK", "Server: QELInvoic\r\n", ""), false},
        {"no Server header", reply("200 OK", "", "{}"), false},
        {"only the first value counts", reply("200 OK", "Server: other\r\nServer: QELInvoice\r\n", ""), false},
        {"prefix not at the start", reply("200 OK", "Server: My QELInvoice\r\n", ""), false},
    };
    // A new server for each case, so the request counts below belong to that case alone.
    for (const Case& c : cases) {
        ScriptedServer backend(always(c.reply));
        const auto t0 = Clock::now();
        // Compared with ready and not with a particular failure, so a false case accepts any other
        // result.
        EXPECT_EQ(qel::appReady(backend.base(), 600ms) == qel::Readiness::ready, c.ready) << c.name;
        const auto requests = backend.requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        if (c.ready) {
            // A recognised answer ends the polling at once, so there is no second probe.
            EXPECT_EQ(requests.size(), 1u) << c.name;
        } else {
            // Kept asking until the deadline, 150 ms apart.
            EXPECT_GE(secondsSince(t0), 0.6) << c.name;
            // With 150 ms between probes, 600 ms has room for starts at about 0, 150, 300, 450 and
            // 600 ms, hence five at most. Three as the lower bound leaves slack for a slow
            // machine.
            EXPECT_GE(requests.size(), 3u) << c.name;
            EXPECT_LE(requests.size(), 5u) << c.name;
        }
        // Every probe is GET /api/state with this run's launch token.
        for (const std::string& r : requests) {
            // rfind with position 0 can match only at the very start, which makes it a prefix
            // test.
            EXPECT_EQ(r.rfind("GET /api/state HTTP/1.1\r\n", 0), 0u) << r;
            // The CRLF on both sides pins the header to a whole line, so neither a longer name nor
            // a longer value would pass.
            EXPECT_NE(r.find("\r\nX-QEL-Launch: " + qel::launchToken() + "\r\n"), std::string::npos) << r;
        }
    }
}

// The redirect itself carries no Server header, so only the answer from the second address can
// make the backend count as ready.
TEST(AppReady, FollowsRedirectsToTheAnswer) {
    ScriptedServer backend([](const std::string& req) {
        // The blank after the path keeps a longer path or a query from matching.
        if (req.rfind("GET /api/state ", 0) == 0)
            return std::vector<Piece>{{reply("302 Found", "Location: /elsewhere\r\n", "")}};
        return std::vector<Piece>{{reply("200 OK", "Server: QELInvoice/1.0\r\n", "")}};
    });
    EXPECT_EQ(qel::appReady(backend.base(), 2s), qel::Readiness::ready);
    // Exactly two requests: the redirect was followed within the one probe, not answered by
    // polling the first address again.
    ASSERT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(backend.requests()[1].rfind("GET /elsewhere ", 0), 0u);
}

// The port is known before anything listens on it. Probes in the first 700 ms are refused, and
// appReady has to keep trying until the server appears, well inside its five seconds.
TEST(AppReady, WaitsForABackendThatIsStillStarting) {
    const int port = closedPort();
    std::unique_ptr<ScriptedServer> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(700ms);
        late = std::make_unique<ScriptedServer>(always(reply("200 OK", "Server: QELInvoice/1.0\r\n", "")), false,
                                                port);
    });
    const qel::Readiness ready = qel::appReady("http://127.0.0.1:" + std::to_string(port), 5s);
    // Joined before anything else because the thread writes to late, and because destroying a
    // thread that is still joinable ends the program.
    starter.join();
    EXPECT_EQ(ready, qel::Readiness::ready);
}

TEST(AppReady, GivesUpAtTheDeadline) {
    // Refused at once: polled until the time is up, then false.
    auto t0 = Clock::now();
    // A refused connection returns immediately, so here the deadline alone decides how long the
    // call takes.
    EXPECT_EQ(qel::appReady("http://127.0.0.1:" + std::to_string(closedPort()), 500ms), qel::Readiness::timedOut);
    EXPECT_GE(secondsSince(t0), 0.5);
    EXPECT_LT(secondsSince(t0), 1.2);
    // A backend that never answers: a request started before the deadline
    // runs to its own 1.5-second cap.
    ScriptedServer silent({}, true);
    // The clock starts again for the second server. Its empty script is never called, because a
    // silent server skips that step.
    t0 = Clock::now();
    EXPECT_EQ(qel::appReady(silent.base(), 300ms), qel::Readiness::timedOut);
    // The first probe starts at 0 ms, inside the 300 ms deadline, and runs to its cap of 1.5 s;
    // 1.45 allows for timer rounding. Staying below 2.5 s shows that no second probe followed, as
    // that would take about 3 s.
    EXPECT_GE(secondsSince(t0), 1.45);
    EXPECT_LT(secondsSince(t0), 2.5);
}

// ---- single-instance ping -----------------------------------------------------

TEST(IsOurServer, OnlyTheExactBodyInOneRead) {
    struct Case {
        const char* name;
        // A 300 ms pause before the second piece makes sure that the first read ends before it
        // arrives. Chunks sent together in one write still count as one read.
        std::vector<Piece> pieces;
        bool ours;
    };
    const Case cases[] = {
        {"404 with the body", {{reply("404 Not Found", "", "qel-invoice")}}, true},
        {"200 with the body", {{reply("200 OK", "Content-Type: text/plain\r\n", "qel-invoice")}}, true},
        {"a trailing line feed", {{reply("200 OK", "", "qel-invoice\n")}}, false},
        {"other letter case", {{reply("200 OK", "", "QEL-INVOICE")}}, false},
        {"empty body", {{reply("200 OK", "", "")}}, false},
        {"body in two pieces",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nqel-"}, {"invoice", 300ms}},
         false},
        {"not HTTP", {{"qel-invoice"}}, false},
        {"chunked, in one write",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nqel-invoice\r\n0\r\n\r\n"}},
         true},
        {"chunked, two chunks in one write",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nqel-\r\n7\r\ninvoice\r\n0\r\n\r\n"}},
         true},
        {"chunked, the second chunk later",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nqel-\r\n"}, {"7\r\ninvoice\r\n0\r\n\r\n", 300ms}},
         false},
    };
    for (const Case& c : cases) {
        // The script refers to c instead of copying it. That holds because the server, and with it
        // the thread, ends within the same turn of the loop.
        ScriptedServer launcher([&](const std::string&) { return c.pieces; });
        EXPECT_EQ(qel::isOurServer(launcher.base()), c.ours) << c.name;
        const auto requests = launcher.requests();
        // One request only: unlike appReady, the ping does not try again after a wrong answer.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].rfind("GET /__ping HTTP/1.1\r\n", 0), 0u) << c.name;
        // The ping must go out without the launch token, which the readiness probes do carry.
        EXPECT_EQ(requests[0].find("X-QEL-Launch"), std::string::npos) << c.name;
    }
}

TEST(IsOurServer, NothingThereOrNoAnswer) {
    auto t0 = Clock::now();
    EXPECT_FALSE(qel::isOurServer("http://127.0.0.1:" + std::to_string(closedPort())));
    // A refused connection has to be reported at once and not after the timeout.
    EXPECT_LT(secondsSince(t0), 0.5);
    // Ports below zero, above 65535 and too large for a 32-bit integer, then texts that are no
    // URL. Each must give a plain false; an exception would fail the test.
    for (const char* bad : {"http://127.0.0.1:-1", "http://127.0.0.1:70000", "http://127.0.0.1:99999999999",
                            "not a url", ""})
        EXPECT_FALSE(qel::isOurServer(bad)) << bad;

    ScriptedServer silent({}, true);
    t0 = Clock::now();
    EXPECT_FALSE(qel::isOurServer(silent.base()));
    // The ping waits about 1.5 s for a server that accepts and stays silent, then gives up without
    // a second try.
    EXPECT_GE(secondsSince(t0), 1.45);
    EXPECT_LT(secondsSince(t0), 2.5);
}

// ---- the backend process ------------------------------------------------------

std::string systemPython() {
    if (qel::platform::exists("/usr/bin/python3")) return "/usr/bin/python3";
    return qel::platform::findOnPath("python3").valueOr("python3");
}

// A resources folder whose run.py is given, and a user folder, both in
// the environment for the test's scope.
struct Installed {
    // Declared first because the two variables below are built from it. Members are destroyed in
    // reverse order, so the variables go before the folder they point into.
    TempDir dir;
    ScopedEnv resources{"QEL_RESOURCES", dir / "res"};
    ScopedEnv user{"QEL_USERDIR", dir / "user"};

    // Without runPy there is no run.py, and with python false there is no interpreter. The folders
    // are made in either case, so only the file itself is missing.
    explicit Installed(const std::optional<std::string>& runPy, bool python = true) {
        EXPECT_TRUE(qel::platform::makeDirs(dir / "res/app"));
        EXPECT_TRUE(qel::platform::makeDirs(dir / "res/python/bin"));
        EXPECT_TRUE(qel::platform::makeDirs(dir / "user"));
        if (python) {
            EXPECT_EQ(::symlink(systemPython().c_str(), (dir / "res/python/bin/python3").c_str()), 0);
        }
        if (runPy) qel::testing::writeText(dir / "res/app/run.py", *runPy);
    }
    // Returns the messages without their prefix. "2023-11-14 22:13:20 [1.0] " is 19 + 1 + 5 + 1 =
    // 26 characters; a line no longer than that is kept whole. A journal that does not exist gives
    // an empty list, the same as an empty one.
    std::vector<std::string> journal() {
        std::vector<std::string> out;
        std::istringstream in(qel::testing::readText(dir / "user/jurnal.txt").value_or(""));
        for (std::string l; std::getline(in, l);) out.push_back(l.size() > 26 ? l.substr(26) : l);
        return out;
    }
    // The backend's pid, once run.py has written it.
    pid_t backendPid() {
        // Waits up to 200 times 25 ms, which is five seconds; 0 means that the pid never appeared.
        for (int i = 0; i < 200; ++i) {
            // The script writes to a relative path, so finding the file here also shows that the
            // backend runs with res/app as its working directory. An empty file has been created
            // but not yet written, so it is read again.
            if (auto t = qel::testing::readText(dir / "res/app/pid"); t && !t->empty()) return std::stoi(*t);
            std::this_thread::sleep_for(25ms);
        }
        return 0;
    }
};

// The pid is written under another name and then moved into place, so a reader finds either no
// file or the complete number. The long sleep keeps the process alive until the test stops it.
const char* const kSleepingBackend =
    "import os, time\nopen('pid.tmp', 'w').write(str(os.getpid()))\nos.replace('pid.tmp', 'pid')\ntime.sleep(60)\n";

// The state letter follows the command name, which stands in parentheses and may itself contain
// blanks or parentheses, so the search is for the last one. In "123 (python3) Z 1" the letter is
// two places behind it. Returns 0 when the process is gone.
char processState(pid_t pid) {
    auto stat = qel::testing::readText("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    const auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

TEST(BackendProcess, StartThenStopTwiceStopsAndLogsOnce) {
    Installed app(kSleepingBackend);
    qel::stopServer();   // before any start: nothing at all
    EXPECT_TRUE(app.journal().empty());

    // Old content in the log, so that the check after the start can tell an emptied file from one
    // never touched.
    qel::testing::writeText(app.dir / "user/server.log", "an earlier run\n");
    const int port = 45678;
    const qel::Result<void> started = qel::startServer(port, 47900);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(qel::testing::readText(app.dir / "user/server.log"), "");
    // Waiting for the pid makes sure that run.py is really running before it is stopped.
    const pid_t pid = app.backendPid();
    ASSERT_GT(pid, 0);

    qel::stopServer();
    // The second call must add nothing: the journal below holds a single "server oprit".
    qel::stopServer();
    int status = 0;
    // This succeeds only while nobody else has collected the child, so stopServer must leave it to
    // be waited for. It also shows that the pid run.py reported is the direct child, with no shell
    // in between.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(app.journal(), (std::vector<std::string>{
                                 "server pornit pe portul " + std::to_string(port) + " (linux/amd64)",
                                 "server oprit",
                             }));
}

TEST(BackendProcess, StopAfterTheBackendEndedByItself) {
    // This backend ends right after writing its pid, so stopServer finds a process that is already
    // over.
    Installed app("import os\nopen('pid', 'w').write(str(os.getpid()))\n");
    const qel::Result<void> started = qel::startServer(1, 2);
    ASSERT_TRUE(started) << started.error();
    const pid_t pid = app.backendPid();
    ASSERT_GT(pid, 0);
    // 'Z' marks a process that has ended but has not been waited for. Until then its pid stays
    // reserved, so a stop cannot hit a different process.
    for (int i = 0; i < 200 && processState(pid) != 'Z'; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(processState(pid), 'Z');
    qel::stopServer();
    qel::stopServer();
    ::waitpid(pid, nullptr, 0);
    // A backend that ended by itself still gets its stop line, and gets it once for two calls.
    EXPECT_EQ(app.journal(), (std::vector<std::string>{"server pornit pe portul 1 (linux/amd64)", "server oprit"}));
}

TEST(BackendProcess, MissingFilesStartNothingAndTouchNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> runPy;
        bool python;
    };
    // Each case leaves out one of the two files, so either one missing must be enough to refuse
    // the start.
    const Case cases[] = {{"no interpreter", kSleepingBackend, false}, {"no run.py", std::nullopt, true}};
    for (const Case& c : cases) {
        Installed app(c.runPy, c.python);
        // The log must keep this text: a successful start empties it, a refused one may not.
        qel::testing::writeText(app.dir / "user/server.log", "kept\n");
        const qel::Result<void> started = qel::startServer(1, 2);
        EXPECT_FALSE(started) << c.name;
        EXPECT_EQ(started.error(), qel::tr("no_python")) << c.name;
        EXPECT_EQ(qel::testing::readText(app.dir / "user/server.log"), "kept\n") << c.name;
        EXPECT_TRUE(app.journal().empty()) << c.name;
        // After a refused start there is nothing to stop, so this must not write a stop line
        // either.
        qel::stopServer();
        EXPECT_TRUE(app.journal().empty()) << c.name;
    }
}

// A network of this process's own with only loopback, up: ports no other
// program on the machine can take between a choice and a check.
bool ownLoopbackNetwork() {
    // Needs privileges and fails without them. There is no way back from here: the calling thread
    // stays in the new namespace, so tests that run after this one on the same thread see only
    // this loopback as well.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    // No data passes through this socket; the interface ioctls just need a socket to be called on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    // The structure starts out zeroed and one byte is left free, so the name is always terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // In a new namespace the loopback interface is down. The flags are read first and written back
    // with IFF_UP added, so the others stay as they were; any failing step makes the result false.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    return up;
}

TEST(BackendProcess, InternalPortIsFreeWhenReturnedAndOutsideTheEphemeralRange) {
    // On a shared network another program's server could take a port in
    // the moment between the choice and this test's bind.
    if (!ownLoopbackNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    const auto [low, high] = qel::platform::ephemeralPortRange();
    const auto text = qel::testing::readText("/proc/sys/net/ipv4/ip_local_port_range");
    ASSERT_TRUE(text);
    // The kernel's file holds both bounds with a tab between them and a line feed at the end, such
    // as "32768\t60999\n".
    EXPECT_EQ(*text, std::to_string(low) + "\t" + std::to_string(high) + "\n");
    // Repeated because one lucky choice would prove little.
    for (int i = 0; i < 20; ++i) {
        const int port = qel::internalPort();
        ASSERT_GE(port, 1024);
        // The kernel takes ports for outgoing connections and for binds to port 0 from this range.
        // A port outside it cannot be handed out that way before the backend binds it.
        ASSERT_TRUE(port < low || port > high) << port;
        // These two ports must never be chosen. The first is also what an earlier test passes to
        // startServer beside the backend's own port.
        ASSERT_NE(port, 47900);
        ASSERT_NE(port, 47901);
        // Binding the port here proves that internalPort no longer holds it when it returns.
        const int fd = listenLoopback(port);
        EXPECT_GE(fd, 0) << "port " << port << " is still held: " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
}

// Nothing ever connects to this listener, so closing it leaves no lingering connection and the
// port has to count as free straight away.
TEST(BackendProcess, PortTakenOnlyWhileAnotherSocketHoldsIt) {
    const int fd = listenLoopback();
    const int port = portOf(fd);
    EXPECT_TRUE(qel::portTaken(port));
    ::close(fd);
    EXPECT_FALSE(qel::portTaken(port));
}

}  // namespace

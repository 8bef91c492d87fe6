// Serves a folder over HTTPS on 127.0.0.1 until SIGTERM or SIGINT, for tests
// and benchmarks that run the agent or another client as a separate process.
// Usage: vel-test-httpsd ROOT [PORT [IDENTITY_PEM]]; prints "port N" once it listens.
#include "httpsserver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [PORT [IDENTITY_PEM]]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the server thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    VelTest::HttpsServer server(argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    server.serveDirectory(QString::fromLocal8Bit(argv[1]));
    if (!server.start(argc > 2 ? static_cast<quint16>(std::atoi(argv[2])) : 0)) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

// The embedded server through its real listener: each input is sent over a
// fresh TLS connection as one or more requests, and the answers are read until
// the server goes quiet. "\xff\xfe" in the input splits it into pieces that
// reach the server in separate reads. The handler answers a few routes the way
// the agent does: at once, in chunks, later from a poll round, or never.
//
// Built with VEL_FUZZ_TIME_PASSES, the server's deadlines are milliseconds,
// and "\xff\xfd" in the input is a silence past all of them: at the start,
// before the TLS handshake; elsewhere, between the pieces around it.

#include "webserver.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string pieceBreak = "\xff\xfe";
const std::string silence = "\xff\xfd";
#ifdef VEL_FUZZ_TIME_PASSES
constexpr bool timePasses = true;
#else
constexpr bool timePasses = false;
#endif
// The deadlines when time passes; a silence outlasts the longest twice over.
constexpr int idleMs = 20;
constexpr int firstRequestMs = 40;
// Poll rounds without any answer byte after which the server counts as done.
constexpr int quietRounds = 4;
// Rounds a TLS handshake on loopback may take; far more than it needs.
constexpr int handshakeRounds = 200;

mg_server* server = nullptr;
uint16_t port = 0;
SSL_CTX* clientTls = nullptr;
// Resumed by every later connection: no public-key work per input. Kept as
// bytes, since a connection that fails marks its session object unusable.
std::string session;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_server: %s\n", what);
    std::abort();
}

int queryNumber(mg_connection* conn, const char* name, int fallback)
{
    char value[16];
    return mg_get_var(conn, name, value, sizeof value) > 0 ? std::atoi(value) : fallback;
}

// Status and header from the query, then a body: exercises answers without
// a body (204, 304, HEAD) and header values a client chose.
int answerStatus(mg_connection* conn)
{
    mg_send_status(conn, queryNumber(conn, "code", 200));
    char header[64];
    if (mg_get_var(conn, "h", header, sizeof header) >= 0)
        mg_send_header(conn, "X-Echo", header);
    mg_send_header(conn, "Content-Type", "text/plain");
    mg_printf_data(conn, "status");
    return MG_TRUE;
}

// What the request looked like, as the handler sees it.
int answerEcho(mg_connection* conn)
{
    char variable[8];
    const int length = mg_get_var(conn, "a", variable, sizeof variable);
    const char* origin = mg_get_header(conn, "Origin");
    mg_send_header(conn, "Access-Control-Allow-Origin", origin ? origin : "*");
    mg_printf_data(conn, "%s %s ?%s a=%d:%s body=%zu", conn->request_method, conn->uri,
                   conn->query_string ? conn->query_string : "", length, length >= 0 ? variable : "",
                   conn->content_len);
    mg_send_data(conn, conn->content, int(conn->content_len));
    return MG_TRUE;
}

// Several pieces, an empty one and one longer than the formatting buffer.
int answerChunks(mg_connection* conn)
{
    const int count = queryNumber(conn, "n", 3) % 8;
    for (int i = 0; i < count; ++i)
        mg_printf_data(conn, "piece %d;", i);
    mg_send_data(conn, "", 0);
    mg_printf_data(conn, "%0*d", 600, 7);
    return MG_TRUE;
}

int answerVersion(mg_connection* conn)
{
    mg_send_header(conn, "Content-Type", "application/json");
    mg_printf_data(conn, "{\"version\": {\"apiMax\": %d, \"version\": \"%s\", \"build\": \"%d\"}}", 1, "1.2.1", 334);
    return MG_TRUE;
}

// Connection parameters of parked requests: "/later" is answered in the next
// poll round, "/never" waits until the client goes.
char answerLater;
char answerNever;

int park(mg_connection* conn, char* kind)
{
    conn->connection_param = kind;
    return MG_MORE;
}

int poll(mg_connection* conn)
{
    if (conn->connection_param != &answerLater)
        return MG_FALSE;
    conn->connection_param = nullptr;
    mg_send_status(conn, 202);
    mg_printf_data(conn, "later");
    return MG_TRUE;
}

int handler(mg_connection* conn, mg_event ev)
{
    switch (ev) {
    case MG_POLL:
        return poll(conn);
    case MG_AUTH:
        return std::strncmp(conn->uri, "/private", 8) == 0 ? MG_FALSE : MG_TRUE;
    case MG_CLOSE:
        conn->connection_param = nullptr;
        return MG_TRUE;
    case MG_REQUEST:
        break;
    }
    const std::string uri = conn->uri;
    if (uri == "/api/v1/version")
        return answerVersion(conn);
    if (uri == "/status")
        return answerStatus(conn);
    if (uri == "/echo")
        return answerEcho(conn);
    if (uri == "/chunks")
        return answerChunks(conn);
    if (uri == "/later")
        return park(conn, &answerLater);
    if (uri == "/never")
        return park(conn, &answerNever);
    if (uri == "/quiet")
        return MG_TRUE;
    return MG_FALSE;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A document root with indexes, hidden files, files of each content type, a
// folder with a dot in its name and a file larger than one TLS record; it is
// removed at exit.
const char* const folders[] = {"/sub", "/.private", "/v1.0"};
const char* const files[] = {"/index.html", "/sub/index.html", "/.private/key.txt", "/sub/a.key", "/app.js",
                             "/style.CSS", "/logo.png", "/data.json", "/v1.0/readme", "/large.bin"};
std::string documentRoot;

void removeDocumentRoot()
{
    for (const char* file : files)
        unlink((documentRoot + file).c_str());
    for (const char* folder : folders)
        rmdir((documentRoot + folder).c_str());
    rmdir(documentRoot.c_str());
}

void makeDocumentRoot()
{
    const char* temp = std::getenv("TMPDIR");
    documentRoot = std::string(temp && *temp ? temp : "/tmp") + "/fuzz_server.XXXXXX";
    if (!mkdtemp(&documentRoot[0]))
        fail("no temporary folder");
    std::atexit(removeDocumentRoot);
    for (const char* folder : folders)
        mkdir((documentRoot + folder).c_str(), 0700);
    for (const char* file : files)
        writeFile(documentRoot + file, file);
    writeFile(documentRoot + "/large.bin", std::string(40000, 'x'));
}

void startServer()
{
    signal(SIGPIPE, SIG_IGN);
    server = mg_create_server(nullptr, handler);
    makeDocumentRoot();
    if (mg_set_option(server, "document_root", documentRoot.c_str()) || mg_set_option(server, "hide_files_patterns", "**/.private/**|/sub/*.key|/?ogo.png")
        || mg_set_option(server, "ssl_certificate", VEL_TLS_IDENTITY_FILE)
        || mg_set_option(server, "listening_port", "127.0.0.1:0"))
        fail("cannot set up the server");
    if (timePasses
        && (mg_set_option(server, "idle_timeout_ms", std::to_string(idleMs).c_str())
            || mg_set_option(server, "first_request_timeout_ms", std::to_string(firstRequestMs).c_str())))
        fail("cannot set the deadlines");
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(mg_get_listening_socket(server), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);

    clientTls = SSL_CTX_new(TLS_client_method());
    // TLS 1.2 resumption needs no key exchange at all.
    SSL_CTX_set_max_proto_version(clientTls, TLS1_2_VERSION);
    SSL_CTX_set_verify(clientTls, SSL_VERIFY_NONE, nullptr);
}

class Client
{
public:
    Client()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS))
            fail("cannot connect");
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tls = SSL_new(clientTls);
        SSL_set_fd(tls, fd);
        if (!session.empty()) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(session.data());
            SSL_SESSION* resumed = d2i_SSL_SESSION(nullptr, &bytes, long(session.size()));
            SSL_set_session(tls, resumed);
            SSL_SESSION_free(resumed);
        }
        SSL_set_connect_state(tls);
    }

    ~Client()
    {
        if (handshaken && !SSL_session_reused(tls)) {
            SSL_SESSION* fresh = SSL_get_session(tls);
            session.resize(size_t(i2d_SSL_SESSION(fresh, nullptr)));
            auto* bytes = reinterpret_cast<unsigned char*>(&session[0]);
            i2d_SSL_SESSION(fresh, &bytes);
        }
        SSL_free(tls);
        close(fd);
    }

    // False when the server has closed the connection meanwhile.
    bool handshake()
    {
        for (int round = 0; round < handshakeRounds; ++round) {
            mg_poll_server(server, 0);
            if (SSL_do_handshake(tls) == 1) {
                handshaken = true;
                return true;
            }
            const int error = SSL_get_error(tls, 0);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                break;
        }
        if (!timePasses)
            fail("handshake did not finish");
        closed = true;
        return false;
    }

    // Says nothing while the server's deadlines pass, then reads what came.
    void fallSilent()
    {
        for (int waited = 0; waited < 2 * firstRequestMs; waited += 5)
            mg_poll_server(server, 5);
        read();
    }

    // Sends one piece and reads answers until the server has nothing more to say.
    void send(const char* data, size_t length)
    {
        while (length > 0 && !closed) {
            const int written = SSL_write(tls, data, int(length));
            if (written > 0) {
                data += written;
                length -= size_t(written);
            } else if (SSL_get_error(tls, written) == SSL_ERROR_WANT_WRITE) {
                mg_poll_server(server, 0);
                read();
            } else {
                closed = true;
            }
        }
        for (int quiet = 0; quiet < quietRounds;) {
            mg_poll_server(server, 0);
            quiet = read() ? 0 : quiet + 1;
        }
    }

private:
    // Whether anything arrived, the end of the connection included.
    bool read()
    {
        if (closed)
            return false;
        bool moved = false;
        char buffer[16384];
        for (;;) {
            const int got = SSL_read(tls, buffer, sizeof buffer);
            if (got > 0) {
                moved = true;
                continue;
            }
            const int error = SSL_get_error(tls, got);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                closed = moved = true;
            return moved;
        }
    }

    int fd = -1;
    SSL* tls = nullptr;
    bool handshaken = false;
    bool closed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!server)
        startServer();
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        Client client;
        size_t start = 0;
        if (timePasses && input.compare(0, silence.size(), silence) == 0) {
            client.fallSilent();
            start = silence.size();
        }
        if (!client.handshake())
            return 0;
        while (start <= input.size()) {
            const size_t pieceEnd = std::min(input.find(pieceBreak, start), input.size());
            const size_t silenceAt = timePasses ? input.find(silence, start) : std::string::npos;
            const size_t end = std::min(pieceEnd, silenceAt);
            client.send(input.data() + start, end - start);
            if (end == silenceAt)
                client.fallSilent();
            start = end + (end == silenceAt ? silence.size() : pieceBreak.size());
        }
    }
    // The server notices the client has gone, parked requests included.
    for (int round = 0; round < quietRounds; ++round)
        mg_poll_server(server, 0);
    return 0;
}

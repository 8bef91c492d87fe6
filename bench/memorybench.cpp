// Memory of the real agent under hostile manifests, read from /proc:
//   memorybench bombs          peak RSS of a fresh agent per manifest bomb
//   memorybench addresses [N]  RSS after N launches with distinct manifest
//                              addresses (default 10000)
// Each launch names an application the manifest lacks, so only the manifest
// download and its parse are measured.
#include "agentprocess.h"
#include "benchsupport.h"
#include "httpsclient.h"
#include "httpsserver.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <memory>
#include <zlib.h>

namespace {

using VelTest::HttpsResponse;

// `size` zero bytes as one gzip member, made in steps so it never sits in memory.
QByteArray gzipOfZeros(qint64 size)
{
    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocators.
    z_stream stream = {};
    // Window bits of 15 + 16 make deflate write a gzip wrapper rather than a zlib one.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    // Feeds the 1 MiB block repeatedly: for 1 GiB the loop runs 1024 times and the last step, with
    // left equal to 1 MiB, finishes the stream. A size of 0 still runs once with no input and
    // Z_FINISH.
    for (qint64 left = size; left >= 0; left -= zeros.size()) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        stream.avail_in = uInt(qMin<qint64>(left, zeros.size()));
        const int flush = left <= zeros.size() ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer means deflate may still hold pending output, so it is
        // drained until a call leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
        // Without this break, left would drop to 0 and the still-true loop condition would call
        // deflate again on a finished stream.
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&stream);
    return out;
}

// A manifest declaring one 4000-character entity and using it `uses` times.
QByteArray entityManifest(int uses)
{
    // Each three-byte "&e;" stands for 4000 characters: 560000 uses make a file of about 1.7 MB
    // that expands to 2.24 billion characters, and 100000 uses make about 304 KB expanding to 400
    // million.
    QByteArray text = "<?xml version=\"1.0\"?>\n<!DOCTYPE helper [<!ENTITY e \"" + QByteArray(4000, 'x')
        + "\">]>\n<helper version=\"1.0\"><app name=\"Bomb\">";
    text.reserve(text.size() + uses * 3 + 64);
    for (int i = 0; i < uses; ++i)
        text += "&e;";
    return text + "</app></helper>\n";
}

// The real agent and one client connection to it, created on the first launch.
struct Agent
{
    VelTest::AgentProcess process;
    std::unique_ptr<VelTest::HttpsClient> page;

    bool start()
    {
        // The same environment as VelBench::startAgent sets, without its message on stderr.
        process.setVariable("TMPDIR", process.home.path());
        process.setVariable("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", process.home.path() + "/cache");
        process.trustOnly(VelTest::devKeysDir() + "/ca.pem");
        return process.start();
    }

    qint64 pid() const { return process.process.processId(); }

    // The answer's body, empty when none came. One keep-alive connection
    // carries all launches.
    QByteArray launch(const QByteArray& manifestUrl, int n)
    {
        if (!page)
            page.reset(new VelTest::HttpsClient(process.port));
        // The 180-second limit leaves time for the agent to work through a bomb before the
        // exchange gives up.
        return VelTest::HttpAnswer::fromRaw(
                   page->exchange("GET /api/v1/launch?app=Nobody&heartbeat=0&taskId=t" + QByteArray::number(n)
                                     + "&url=" + manifestUrl.toPercentEncoding() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                 180000))
            .body;
    }
};

int bombs(VelTest::HttpsServer& server, const QString& work)
{
    const QString big = work + "/big.xml";
    QFile file(big);
    // An 800 MiB manifest served straight from this file.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(800) << 20))
        return 1;
    file.close();
    HttpsResponse huge;
    huge.bodyFile = big;
    server.serve("/800mib.xml", huge);
    HttpsResponse gzip;
    // 1 GiB of zeros compressed, sent with a gzip Content-Encoding so a client that inflates
    // responses faces the full size.
    gzip.body = gzipOfZeros(qint64(1) << 30);
    gzip.headers = {{"Content-Encoding", "gzip"}};
    server.serve("/gzip.xml", gzip);
    server.serve("/entity-1.7mb.xml", HttpsResponse{200, entityManifest(560000), {}, {}, {}});
    server.serve("/entity-304kb.xml", HttpsResponse{200, entityManifest(100000), {}, {}, {}});
    std::printf("gzip body %d bytes for 1 GiB\n", gzip.body.size());

    // A fresh agent for each bomb, so each VmHWM high-water mark reflects that bomb alone; the
    // agent is destroyed at the end of each pass.
    for (const char* path : {"/800mib.xml", "/gzip.xml", "/entity-1.7mb.xml", "/entity-304kb.xml"}) {
        Agent agent;
        if (!agent.start())
            return 1;
        const long before = VelBench::statusKiB(agent.pid(), "VmRSS:");
        const QByteArray answer = agent.launch(server.url(path).toEncoded(), 1);
        const long peak = VelBench::statusKiB(agent.pid(), "VmHWM:");
        // A negative peak means the agent's /proc entry is gone, so no answer is shown.
        std::printf("%-18s RSS at start %6ld KiB, peak %8ld KiB, answer %s\n", path, before, peak,
                    peak < 0 ? "none, the agent has gone" : answer.simplified().constData());
    }
    return 0;
}

int addresses(VelTest::HttpsServer& server, int count)
{
    // A manifest with no applications, so each launch of app Nobody is expected to be answered
    // with code 6000.
    server.serve("/manifest.xml", HttpsResponse{200, "<helper version=\"1.0\">\n</helper>\n", {}, {}, {}});
    Agent agent;
    if (!agent.start())
        return 1;
    const QByteArray base = server.url("/manifest.xml").toEncoded();
    // RSS is printed once after 200 launches as a baseline and again at the end. When count is 200
    // or less, i never reaches warmUp inside the loop and only the final figure prints.
    const int warmUp = qMin(count, 200);
    for (int i = 0; i < count; ++i) {
        if (i == warmUp)
            std::printf("RSS after %5d addresses: %ld KiB\n", warmUp, VelBench::statusKiB(agent.pid(), "VmRSS:"));
        // The ?v= query makes every manifest address distinct, so memory that grows per address
        // shows between the two RSS figures.
        if (!agent.launch(base + "?v=" + QByteArray::number(i), i).contains("6000")) {
            std::fprintf(stderr, "launch %d was not answered 6000\n", i);
            return 1;
        }
    }
    std::printf("RSS after %5d addresses: %ld KiB\n", count, VelBench::statusKiB(agent.pid(), "VmRSS:"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode != "bombs" && mode != "addresses") {
        std::fprintf(stderr, "usage: %s bombs | addresses [COUNT]\n", argv[0]);
        return 2;
    }
    QTemporaryDir work;
    VelTest::HttpsServer server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    if (mode == "bombs")
        return bombs(server, work.path());
    // A missing count defaults to 10000, and a non-numeric or non-positive one becomes 1.
    return addresses(server, argc > 2 ? qMax(1, atoi(argv[2])) : 10000);
}

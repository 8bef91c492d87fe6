// A cached launch of a 10 MiB zip package through the real agent, beside the
// parts no launch can skip, measured in the same run: one GET of the manifest
// with curl and one `openssl dgst -sha512 -verify` of the package.
//   launchbench [ROUNDS]
// Prints the median and the worst of each, and how long after its answer the
// launched program was running.
#include "agentprocess.h"
#include "benchsupport.h"
#include "httpsclient.h"
#include "httpsserver.h"
#include "signing.h"
#include "testsupport.h"
#include "zipwriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

const qint64 packageSize = 10 * 1024 * 1024;

qint64 wallClockNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Milliseconds one run of `program` takes; negative when it fails.
double timedRun(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    return ok ? timer.nsecsElapsed() / 1e6 : -1;
}

void report(const char* label, QVector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%-44s median %7.2f ms   worst %7.2f ms\n", label, values[values.size() / 2], values.last());
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    const int rounds = argc > 1 ? qBound(1, atoi(argv[1]), 25) : 15;
    QTemporaryDir work;
    const QString www = work.path() + "/www";
    QDir().mkpath(www);

    // The program notes when it runs, then waits to be ended.
    QByteArray random(int(packageSize), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    VelTest::ZipWriter zip(www + "/big.zip");
    if (!zip.addFolder("bin/") || !zip.addFile("bin/start.sh", "#!/bin/sh\ndate +%s%N >\"$1\"\nexec sleep 5\n")
        || !zip.addFile("data.bin", random) || !zip.close("10 MiB package\n")) {
        std::fprintf(stderr, "cannot write the package\n");
        return 1;
    }
    const QByteArray package = VelTest::readBytes(www + "/big.zip");
    const QByteArray signature = VelTest::signHex(package);
    VelTest::writeFile(work.path() + "/big.sig", QByteArray::fromHex(signature));

    VelTest::HttpsServer server;
    server.serveDirectory(www);
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const QByteArray manifest = VelBench::oneTargetManifest("Big", "big.zip", package, "zip", "bin/start.sh");
    VelTest::writeFile(www + "/manifest.xml", manifest);
    const QByteArray manifestUrl = server.url("/manifest.xml").toEncoded();

    VelTest::AgentProcess agent;
    if (!VelBench::startAgent(agent))
        return 1;

    VelTest::HttpsClient page(agent.port);
    const auto launch = [&](int round) {
        const QString marker = work.path() + "/started-" + QString::number(round);
        return page.exchange("GET /api/v1/launch?app=Big&heartbeat=1&taskId=t" + QByteArray::number(round) + "&url="
                                 + manifestUrl.toPercentEncoding() + "&cla=" + marker.toUtf8().toPercentEncoding()
                                 + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                             30000);
    };
    // The first launch downloads and unpacks; the measured ones are cache hits.
    if (!launch(0).contains("\"code\": 0")) {
        std::fprintf(stderr, "the first launch failed\n");
        return 1;
    }

    QVector<double> answers, running, curl, openssl;
    for (int round = 1; round <= rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray answer = launch(round);
        const double answerMs = timer.nsecsElapsed() / 1e6;
        const qint64 answeredAt = wallClockNs();
        if (!answer.contains("\"code\": 0")) {
            std::fprintf(stderr, "launch %d failed:\n%s\n", round, answer.constData());
            return 1;
        }
        answers << answerMs;
        const QString marker = work.path() + "/started-" + QString::number(round);
        QElapsedTimer waited;
        waited.start();
        QByteArray startedAt;
        while (startedAt.trimmed().isEmpty() && waited.elapsed() < 5000) {
            QThread::usleep(200);
            startedAt = VelTest::readBytes(marker);
        }
        running << (startedAt.trimmed().toLongLong() - answeredAt) / 1e6;

        curl << timedRun("curl", {"-sf", "--cacert", VelTest::devKeysDir() + "/ca.pem", "-o", "/dev/null",
                                  QString::fromUtf8(manifestUrl)});
        openssl << timedRun("openssl", {"dgst", "-sha512", "-verify", VelTest::devKeysDir() + "/signing-public.pem",
                                        "-signature", work.path() + "/big.sig", www + "/big.zip"});
    }
    if (std::min_element(curl.begin(), curl.end())[0] < 0 || std::min_element(openssl.begin(), openssl.end())[0] < 0) {
        std::fprintf(stderr, "a reference tool failed\n");
        return 1;
    }

    QVector<double> references;
    for (int i = 0; i < curl.size(); ++i)
        references << curl[i] + openssl[i];
    std::printf("cached launch of a %lld MiB zip package, %d rounds\n", packageSize >> 20, rounds);
    report("request to answer (agent)", answers);
    report("curl GET of the manifest", curl);
    report("openssl dgst -sha512 -verify of the package", openssl);
    report("their sum", references);
    report("program running after the answer", running);
    return 0;
}

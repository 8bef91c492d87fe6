// Launches of zip packages through the real agent, beside the parts no launch
// can skip, measured in alternating rounds of the same run:
// - a cached launch of a 10 MiB package beside one GET of the manifest with
//   curl and one `openssl dgst -sha512 -verify` of the package;
// - the first launch of a 10 MiB and of a 100 MiB package (nothing cached)
//   beside curl of the manifest and of the package, openssl's check and
//   `unzip -q` of the package.
//   launchbench [ROUNDS]
// Prints the median and the worst of each, the ratio of the agent's time to the
// sum of the tools' (the median of the rounds' ratios), that ratio of the medians
// without the tools' own start-ups, and how long after its answer the launched
// program was running.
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
#include <memory>

namespace {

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
    const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    return ok ? timer.nsecsElapsed() / 1e6 : -1;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* label, QVector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("  %-44s median %8.2f ms   worst %8.2f ms\n", label, median(values), values.last());
}

// What starting curl twice, openssl and unzip costs without any work, so that
// the tools' sums can be read both with and without it.
double toolStartUps()
{
    const double curl = timedRun("curl", {"--version"});
    const double openssl = timedRun("openssl", {"version"});
    const double unzip = timedRun("unzip", {"-v"});
    return curl < 0 || openssl < 0 || unzip < 0 ? -1 : 2 * curl + openssl + unzip;
}

// A signed zip package served by the test server, with its manifest. Its
// program notes when it runs (in the file its first argument names), then
// waits to be ended.
struct Package
{
    qint64 size = 0;
    QString file;
    QString signatureFile;
    QByteArray manifestUrl;
    QString packageUrl;

    bool write(qint64 bytes, const QString& work, const QString& www, const VelTest::HttpsServer& server)
    {
        size = bytes;
        const QString name = QStringLiteral("pkg-%1").arg(size >> 20);
        file = www + "/" + name + ".zip";
        QByteArray random(int(size), Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
        VelTest::ZipWriter zip(file);
        if (!zip.addFolder("bin/")
            || !zip.addFile("bin/start.sh", "#!/bin/sh\ndate +%s%N >\"$1\"\nexec sleep 5\n")
            || !zip.addFile("data.bin", random) || !zip.close(name.toUtf8() + " package\n"))
            return false;
        random.clear();
        const QByteArray package = VelTest::readBytes(file);
        const QByteArray signature = VelTest::signHex(package);
        signatureFile = work + "/" + name + ".sig";
        const QByteArray manifest =
            VelBench::oneTargetManifest("Big", name.toUtf8() + ".zip", package, "zip", "bin/start.sh");
        packageUrl = server.url("/" + name + ".zip").toString();
        manifestUrl = server.url("/" + name + ".xml").toEncoded();
        return !signature.isEmpty() && VelTest::writeFile(signatureFile, QByteArray::fromHex(signature))
            && VelTest::writeFile(www + "/" + name + ".xml", manifest);
    }
};

// The real agent with a package cache of its own, and a page that launches.
struct Agent
{
    VelTest::AgentProcess process;
    std::unique_ptr<VelTest::HttpsClient> page;
    int launches = 0;

    bool start()
    {
        if (!VelBench::startAgent(process))
            return false;
        page.reset(new VelTest::HttpsClient(process.port));
        return true;
    }

    QString cache() const { return process.home.path() + "/cache"; }

    // Makes the next launch a first one: its package and what was unpacked
    // from it are gone from disk, so the agent fetches them anew.
    bool forgetPackages() { return QDir(cache()).removeRecursively(); }

    // Request to answer in milliseconds, and the wall clock at the answer;
    // negative when the launch failed. `marker` is the program's argument.
    double launch(const Package& package, const QString& marker, qint64& answeredAt)
    {
        QElapsedTimer timer;
        timer.start();
        const QByteArray answer = page->exchange(
            "GET /api/v1/launch?app=Big&heartbeat=1&taskId=t" + QByteArray::number(++launches)
                + "&url=" + package.manifestUrl.toPercentEncoding() + "&cla=" + marker.toUtf8().toPercentEncoding()
                + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            60000);
        const double answerMs = timer.nsecsElapsed() / 1e6;
        answeredAt = wallClockNs();
        if (!answer.contains("\"code\": 0")) {
            std::fprintf(stderr, "a launch failed:\n%s\n", answer.constData());
            return -1;
        }
        return answerMs;
    }
};

// When the launched program noted that it runs, in wall-clock nanoseconds; 0
// when it did not within 10 seconds.
qint64 programStarted(const QString& marker)
{
    QElapsedTimer waited;
    waited.start();
    QByteArray startedAt;
    while (startedAt.trimmed().isEmpty() && waited.elapsed() < 10000) {
        QThread::usleep(200);
        startedAt = VelTest::readBytes(marker);
    }
    return startedAt.trimmed().toLongLong();
}

// One size of first launches beside the tools, round by round.
struct ColdLaunch
{
    Package package;
    Agent agent;
    QVector<double> answers, curlPackage, openssl, unzip, sums, ratios;

    // False when the agent or a tool failed.
    bool round(const QString& work, int round, double curlManifest)
    {
        const QString marker = QStringLiteral("%1/cold-%2-%3").arg(work).arg(package.size >> 20).arg(round);
        qint64 answeredAt = 0;
        if (!agent.forgetPackages())
            return false;
        const double answer = agent.launch(package, marker, answeredAt);
        if (answer < 0 || programStarted(marker) == 0)
            return false;

        const QString copy = work + "/curl.zip";
        const QString unpacked = work + "/unzipped";
        if (!QDir(unpacked).removeRecursively())
            return false;
        const QString keys = VelTest::devKeysDir();
        const double download
            = timedRun("curl", {"-sf", "--cacert", keys + "/ca.pem", "-o", copy, package.packageUrl});
        const double check = timedRun("openssl", {"dgst", "-sha512", "-verify", keys + "/signing-public.pem",
                                                  "-signature", package.signatureFile, copy});
        const double unpack = timedRun("unzip", {"-q", copy, "-d", unpacked});
        if (download < 0 || check < 0 || unpack < 0)
            return false;
        answers << answer;
        curlPackage << download;
        openssl << check;
        unzip << unpack;
        sums << curlManifest + download + check + unpack;
        ratios << answer / sums.last();
        return true;
    }

    void print(const QVector<double>& curlManifest, const QVector<double>& startUps) const
    {
        std::printf("first launch of a %lld MiB zip package, nothing cached, %d rounds\n", package.size >> 20,
                    answers.size());
        report("request to answer (agent)", answers);
        report("curl GET of the manifest", curlManifest);
        report("curl GET of the package", curlPackage);
        report("openssl dgst -sha512 -verify of the package", openssl);
        report("unzip -q of the package", unzip);
        report("their sum", sums);
        const auto range = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  %-44s median %8.2f   rounds %.2f to %.2f (goal at most 1.2)\n", "agent / sum, per round",
                    median(ratios), *range.first, *range.second);
        // Start-ups measured apart are too noisy to take from single rounds.
        report("the four tool runs' start-ups alone", startUps);
        std::printf("  %-44s %8.2f\n", "agent / (sum less start-ups), of the medians",
                    median(answers) / (median(sums) - median(startUps)));
    }
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    // Each launch holds a runner slot of its agent for some 40 seconds after
    // its task ends; an agent has 32.
    const int rounds = argc > 1 ? qBound(1, atoi(argv[1]), 25) : 15;
    QTemporaryDir work;
    const QString www = work.path() + "/www";
    QDir().mkpath(www);

    VelTest::HttpsServer server;
    server.serveDirectory(www);
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }

    Agent cachedAgent;
    ColdLaunch small, large;
    if (!small.package.write(10 << 20, work.path(), www, server)
        || !large.package.write(100 << 20, work.path(), www, server)) {
        std::fprintf(stderr, "cannot write the packages\n");
        return 1;
    }
    const Package& cachedPackage = small.package;
    if (!cachedAgent.start() || !small.agent.start() || !large.agent.start()) {
        std::fprintf(stderr, "an agent did not start\n");
        return 1;
    }
    // Each agent's first launch sets up its network access and, for the
    // cached launches, fills the cache.
    qint64 answeredAt = 0;
    for (Agent* agent : {&cachedAgent, &small.agent, &large.agent}) {
        if (agent->launch(agent == &large.agent ? large.package : cachedPackage, work.path() + "/warm-up",
                          answeredAt)
            < 0)
            return 1;
    }

    const QString keys = VelTest::devKeysDir();
    QVector<double> answers, running, curl, openssl, references, startUps;
    for (int round = 1; round <= rounds; ++round) {
        const double manifest = timedRun("curl", {"-sf", "--cacert", keys + "/ca.pem", "-o", "/dev/null",
                                                  QString::fromUtf8(cachedPackage.manifestUrl)});
        startUps << toolStartUps();
        if (manifest < 0 || startUps.last() < 0 || !small.round(work.path(), round, manifest)
            || !large.round(work.path(), round, manifest)) {
            std::fprintf(stderr, "round %d of the first launches failed\n", round);
            return 1;
        }

        const QString marker = work.path() + "/started-" + QString::number(round);
        const double answer = cachedAgent.launch(cachedPackage, marker, answeredAt);
        const qint64 startedAt = programStarted(marker);
        const double check = timedRun("openssl", {"dgst", "-sha512", "-verify", keys + "/signing-public.pem",
                                                  "-signature", cachedPackage.signatureFile, cachedPackage.file});
        if (answer < 0 || startedAt == 0 || check < 0) {
            std::fprintf(stderr, "round %d of the cached launches failed\n", round);
            return 1;
        }
        answers << answer;
        running << (startedAt - answeredAt) / 1e6;
        curl << manifest;
        openssl << check;
        references << manifest + check;
    }

    std::printf("cached launch of a %lld MiB zip package, %d rounds\n", cachedPackage.size >> 20, rounds);
    report("request to answer (agent)", answers);
    report("curl GET of the manifest", curl);
    report("openssl dgst -sha512 -verify of the package", openssl);
    report("their sum", references);
    report("program running after the answer", running);
    small.print(curl, startUps);
    large.print(curl, startUps);
    return 0;
}

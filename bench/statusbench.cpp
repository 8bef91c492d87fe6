// Status answers of tasks with big outputs, asked of the real agent:
//   statusbench [MIB]   one task that writes MIB MiB of text (default 300)
//   statusbench list    32 tasks that write 3 MB of control bytes each,
//                       asked for all at once
// Launches the tasks, waits until their output is complete, asks for the
// status (with curl) and prints how long the answer took, how large it was,
// and the agent's peak memory before and after.
#include "agentprocess.h"
#include "benchsupport.h"
#include "httpsclient.h"
#include "httpsserver.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    const bool list = argc > 1 && QByteArray(argv[1]) == "list";
    const int tasks = list ? 32 : 1;
    const qint64 bytes = list ? 3000000 : qint64(argc > 1 ? qBound(1, atoi(argv[1]), 4096) : 300) << 20;
    QTemporaryDir www;
    // Each ends once written: its output stays for 41 seconds after that.
    const QByteArray program = list
        ? "#!/bin/sh\nhead -c \"$1\" /dev/zero | tr '\\000' '\\001'\n"
        : "#!/bin/sh\nyes 'a line of task output, as programs write them' | head -c \"$1\"\n";
    VelTest::writeFile(www.filePath("flood.sh"), program);
    VelTest::HttpsServer server;
    server.serveDirectory(www.path());
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const QByteArray manifest = VelBench::oneTargetManifest("Flood", "flood.sh", program);
    VelTest::writeFile(www.filePath("manifest.xml"), manifest);

    VelTest::AgentProcess agent;
    if (!VelBench::startAgent(agent))
        return 1;
    const qint64 pid = agent.process.processId();

    VelTest::HttpsClient page(agent.port);
    for (int task = 0; task < tasks; ++task) {
        const QByteArray launched = page.exchange(
            VelTest::HttpsClient::get("/api/v1/launch?app=Flood&heartbeat=0&taskId=flood" + QByteArray::number(task)
                                      + "&url=" + server.url("/manifest.xml").toEncoded().toPercentEncoding()
                                      + "&cla=" + QByteArray::number(bytes)),
            30000);
        if (!launched.contains("\"code\": 0")) {
            std::fprintf(stderr, "the launch failed:\n%s\n", launched.constData());
            return 1;
        }
    }
    // The output files lie in the package folder beside the program.
    const QString cache = agent.home.path() + "/cache/VelmarionHelper_Flood";
    const QString folder = cache + "/" + QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
    QElapsedTimer waited;
    waited.start();
    for (int task = 0; task < tasks; ++task) {
        const QString output = folder + QString("/flood%1-stdout.txt").arg(task);
        while (QFileInfo(output).size() < bytes && waited.elapsed() < 600000)
            QThread::msleep(100);
    }
    QThread::msleep(500);

    // curl, so that the figures are the agent's and not a slow client's; a
    // few rounds, each with a connection of its own.
    const long before = VelBench::statusKiB(pid, "VmHWM:");
    const QString path = list ? "/api/v1/tasks" : "/api/v1/tasks/flood0";
    if (list)
        std::printf("list of %d tasks with %lld bytes of control bytes each\n", tasks, bytes);
    else
        std::printf("status of a task with %lld MiB of output\n", bytes >> 20);
    for (int round = 0; round < 3; ++round) {
        QProcess curl;
        curl.start("curl", {"-sf", "--cacert", VelTest::listenerIdentity(), "-o", "/dev/null", "-w",
                            "%{time_starttransfer} %{time_total} %{size_download}",
                            QString("https://127.0.0.1:%1%2").arg(agent.port).arg(path)});
        const bool answered = curl.waitForFinished(600000) && curl.exitStatus() == QProcess::NormalExit
            && curl.exitCode() == 0;
        const QList<QByteArray> figures = curl.readAllStandardOutput().split(' ');
        if (!answered || figures.size() != 3) {
            std::fprintf(stderr, "the status failed (curl exit %d, agent %s)\n", curl.exitCode(),
                         agent.process.state() == QProcess::Running ? "running" : "gone");
            return 1;
        }
        std::printf("answer            first byte %7.1f ms, last byte %7.1f ms, %s bytes\n",
                    figures[0].toDouble() * 1000, figures[1].toDouble() * 1000, figures[2].constData());
    }
    std::printf("agent peak RSS    %ld KiB before, %ld KiB after\n", before, VelBench::statusKiB(pid, "VmHWM:"));
    return 0;
}

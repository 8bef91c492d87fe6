// One package step of the agent, timed, for bench/packages.sh:
//   packagebench verify FILE SIGNATURE_HEX_FILE
//   packagebench download URL SAVE_PATH
//   packagebench unzip ZIP DEST_DIR
// Prints "seconds S peak_growth_kib K" and exits 0 when the step succeeded;
// an unzip that did not extract the whole archive says which way it failed.
#include "benchsupport.h"
#include "downloader.h"
#include "helper.h"
#include "httpsserver.h"
#include "testsupport.h"
#include "unzip.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

class Client : public VelHelper::DownloadClient
{
public:
    void downloadComplete(bool success, QString, QString) override
    {
        ok = success;
        QCoreApplication::quit();
    }
    bool ok = false;
};

bool download(const QString& url, const QString& path)
{
    VelTest::HttpsServer::trustDevelopmentCa();
    VelHelper::Downloader downloader;
    Client client;
    QObject::connect(&downloader, &VelHelper::Downloader::downloadComplete, &client, &Client::downloadComplete);
    downloader.doDownload(QUrl(url), false, "bench", "zip", "md5", path, &client);
    QCoreApplication::exec();
    return client.ok;
}

bool unzip(const QString& zip, const QString& folder)
{
    switch (VelHelper::zLibUnzip(zip, folder)) {
    case VelHelper::UnzipResult::Complete:
        return true;
    case VelHelper::UnzipResult::Incomplete:
        std::printf("unzip incomplete: not every entry was extracted (see the log)\n");
        return false;
    case VelHelper::UnzipResult::NotAnArchive:
        break;
    }
    std::printf("unzip failed: not a readable zip archive\n");
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    VelTest::initAgentResources();
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    const long rssBefore = VelBench::statusKiB(0, "VmRSS:");
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    if (args[1] == "verify")
        ok = VelHelper::HelperApp::verifySignature(QFile(args[2]), VelTest::readFile(args[3]).trimmed());
    else if (args[1] == "download")
        ok = download(args[2], args[3]);
    else if (args[1] == "unzip")
        ok = unzip(args[2], args[3]);
    std::printf("seconds %.3f peak_growth_kib %ld\n", timer.elapsed() / 1000.0, VelBench::statusKiB(0, "VmHWM:") - rssBefore);
    return ok ? 0 : 1;
}

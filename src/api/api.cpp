#include "api.h"

#include "logging.h"
#include "settings.h"

#include <QDir>
#include <QScopedPointer>
#include <QTemporaryFile>

namespace VelHelper {

ApiRequestState::ApiRequestState(int kind, int requestId)
    : kind(kind)
    , requestId(requestId)
{
}

ApiWorker::ApiWorker(bool bundle)
    : timer(this)
{
    Settings settings;
    server = mg_create_server(this, &ApiWorker::staticHandler);

    const QString documentRoot = bundle
        ? QDir::currentPath() + QDir::separator() + QStringLiteral("Contents/Resources/www")
        : QStringLiteral("www");
    mg_set_option(server, "document_root", documentRoot.toUtf8().constData());
    if (settings.controlPanelDisabled()) {
        Logging(LogDebug) << "Control panel is offline";
        mg_set_option(server, "hide_files_patterns", "**");
    }

    // The server reads the identity from a file; the copy lives in the
    // private temporary folder only until it has been read.
    QScopedPointer<QTemporaryFile> identity(QTemporaryFile::createNativeFile(QStringLiteral(":/cert/velmarion.pem")));
    const char* error = "no temporary copy of the certificate";
    if (identity) {
        identity->close();
        error = mg_set_option(server, "ssl_certificate", identity->fileName().toUtf8().constData());
    }
    tlsReady = !error;
    if (!tlsReady)
        Logging(LogError) << "The API will not listen without its TLS identity:" << error;
}

ApiWorker::~ApiWorker()
{
    mg_destroy_server(&server);
}

void ApiWorker::wakeUp()
{
    mg_wakeup_server(server);
}

void ApiWorker::start()
{
    timer.setInterval(0);
    timer.setSingleShot(false);
    connect(&timer, &QTimer::timeout, this, &ApiWorker::handleRequests, Qt::UniqueConnection);
    timer.start();

    if (!tlsReady || mg_get_listening_socket(server) >= 0)
        return;
    for (int port = firstPort; port < endPort; ++port) {
        const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);
        Logging(LogInfo) << "Trying port" << address;
        if (!mg_set_option(server, "listening_port", address.toUtf8().constData())) {
            Logging(LogInfo) << "Listening on port" << address;
            return;
        }
    }
}

void ApiWorker::handleRequests()
{
    mg_poll_server(server, 200);
}

void ApiWorker::stop()
{
    timer.stop();
    mg_set_listening_socket(server, -1);
    mg_close_connections(server);
}

ApiWorker* ApiController::createWorker(bool bundle)
{
    auto* worker = new ApiWorker(bundle);
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(this, &ApiController::startSignal, worker, &ApiWorker::start);
    connect(this, &ApiController::stopSignal, worker, &ApiWorker::stop);
    return worker;
}

ApiController::~ApiController()
{
    thread.quit();
    thread.wait();
}

void ApiController::start()
{
    emit startSignal();
}

void ApiController::stop()
{
    emit stopSignal();
}

} // namespace VelHelper

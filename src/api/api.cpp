#include "api.h"

#include "logging.h"
#include "settings.h"

#include <QDir>
#include <QScopedPointer>
#include <QTemporaryFile>

#include <unistd.h>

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
    mg_set_log_handler(server, &ApiWorker::staticLog);
    // The port range is shared by every account on the machine, and the API
    // acts as the user it runs for: only that user's own programs may use it.
    mg_set_option(server, "client_uid", QByteArray::number(qulonglong(geteuid())).constData());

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
    listenerWatch.reset();
    mg_destroy_server(&server);
}

void ApiWorker::wakeUp()
{
    mg_wakeup_server(server);
}

void ApiWorker::staticLog(void*, const char* text)
{
    Logging(LogWarn) << text;
}

void ApiWorker::start()
{
    timer.setInterval(0);
    timer.setSingleShot(false);
    connect(&timer, &QTimer::timeout, this, &ApiWorker::handleRequests, Qt::UniqueConnection);

    if (tlsReady && mg_get_listening_socket(server) < 0) {
        for (int port = firstPort; port < endPort; ++port) {
            const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);
            Logging(LogInfo) << "Trying port" << address;
            if (!mg_set_option(server, "listening_port", address.toUtf8().constData())) {
                Logging(LogInfo) << "Listening on port" << address;
                break;
            }
        }
    }
    pollWhileBusy();
}

void ApiWorker::handleRequests()
{
    mg_poll_server(server, 200);
    pollWhileBusy();
}

// Poll rounds (and with them the idle checks of the connections) run only
// while the server has connections or work of its own. Otherwise the thread
// sleeps in its event loop without a time limit, until the listening socket
// is readable or a queued call (a start, a stop) arrives; answers only come
// for connections, which keep the rounds going.
void ApiWorker::pollWhileBusy()
{
    const int listener = mg_get_listening_socket(server);
    if (listenerWatch && listenerWatch->socket() != listener)
        listenerWatch.reset();
    if (!mg_is_idle(server)) {
        if (listenerWatch)
            listenerWatch->setEnabled(false);
        timer.start();
        return;
    }
    timer.stop();
    if (listener < 0)
        return;
    if (!listenerWatch) {
        listenerWatch.reset(new QSocketNotifier(listener, QSocketNotifier::Read));
        connect(listenerWatch.data(), &QSocketNotifier::activated, this, &ApiWorker::handleRequests);
    }
    listenerWatch->setEnabled(true);
}

void ApiWorker::stop()
{
    timer.stop();
    listenerWatch.reset();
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
    // A poll round in progress would hold them back up to its time limit.
    connect(this, &ApiController::startSignal, worker, &ApiWorker::wakeUp, Qt::DirectConnection);
    connect(this, &ApiController::stopSignal, worker, &ApiWorker::wakeUp, Qt::DirectConnection);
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

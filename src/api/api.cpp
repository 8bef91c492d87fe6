#include "api.h"

#include "logging.h"
#include "settings.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace VelHelper {

ApiWorker::ApiWorker(bool bundle, std::shared_ptr<KeepAliveBoard> keepAlives)
    : timer(this)
    , keepAlives(std::move(keepAlives))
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

    QFile identity(QStringLiteral(":/cert/velmarion.pem"));
    const QByteArray pem = identity.open(QIODevice::ReadOnly) ? identity.readAll() : QByteArray();
    if (pem.isEmpty())
        identityError = QStringLiteral("no TLS identity among the resources");
    else if (const char* error = mg_set_option(server, "ssl_certificate_pem", pem.constData()))
        identityError = QString::fromUtf8(error);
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

    const QString failure = mg_get_listening_socket(server) < 0 ? listen() : QString();
    if (!failure.isEmpty())
        Logging(LogError) << "The API is not listening:" << failure;
    pollWhileBusy();
    emit startResult(failure);
}

QString ApiWorker::listen()
{
    if (!identityError.isEmpty())
        return identityError;
    QString failure;
    for (int port = firstPort; port < endPort; ++port) {
        const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);
        Logging(LogInfo) << "Trying port" << address;
        const char* error = mg_set_option(server, "listening_port", address.toUtf8().constData());
        if (!error) {
            Logging(LogInfo) << "Listening on port" << address;
            return QString();
        }
        failure = QString::fromUtf8(error);
    }
    return QStringLiteral("no port from %1 to %2 could be bound, the last: %3")
        .arg(firstPort)
        .arg(endPort - 1)
        .arg(failure);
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

ApiWorker* ApiController::createWorker(bool bundle, std::shared_ptr<KeepAliveBoard> keepAlives)
{
    auto* worker = new ApiWorker(bundle, std::move(keepAlives));
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &ApiWorker::startResult, this, &ApiController::startResult);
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

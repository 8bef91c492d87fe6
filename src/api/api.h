#pragma once

#include "keepalives.h"
#include "parkedrequests.h"
#include "webserver.h"

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <memory>

namespace VelHelper {

// The local HTTPS API on the API thread: owns the web server, polls it,
// answers the routes and parks the requests the agent core has to answer.
class ApiWorker : public QObject
{
    Q_OBJECT

public:
    static constexpr int firstPort = 17210;
    static constexpr int endPort = 17220;

    // `bundle`: the agent runs inside its application bundle, whose folder is
    // the current directory. `keepAlives`: where heartbeats are noted as they
    // arrive, before they wait or are refused.
    ApiWorker(bool bundle, std::shared_ptr<KeepAliveBoard> keepAlives);
    ~ApiWorker() override;

    // Any thread: ends the current poll wait, so a stored answer goes out
    // in the round that follows at once.
    void wakeUp();

    static int staticHandler(mg_connection* conn, mg_event ev);
    static void staticLog(void* worker, const char* text);

signals:
    void launchRequest(int requestId, QString manifestUrl, QString app, QString args, QString taskId, int heartbeat);
    void heartbeatRequest(int requestId, QString taskId);
    void taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested = false);
    // The page of a launch went before the launch's answer came.
    void launchAbandoned(int requestId);
    void settingsSaved();
    // After every start(): empty when the API listens, else why it does not.
    void startResult(QString failure);

public slots:
    void genericResponse(int requestId, int resultCode, QString resultText);
    void start();
    void stop();
    void handleRequests();

private:
    // Binds the first free port; empty on success, else why none.
    QString listen();
    int handler(mg_connection* conn, mg_event ev);
    int handleRequest(mg_connection* conn);
    int handlerApi(mg_connection* conn, const QString& origin, const QString& method, const QStringList& parts);
    int handlerApiV1(mg_connection* conn, const QString& origin, const QString& method, const QStringList& parts);
    int handlerApiV1Launch(mg_connection* conn, const QString& origin);
    int handlerApiV1Heartbeat(mg_connection* conn, const QString& origin, QString& taskId);
    int handlerApiV1TaskStatus(mg_connection* conn, const QString& origin, QString& taskId, bool heartbeatRequested);
    int handlerApiV1LaunchPoll(mg_connection* conn);
    void handlerApiV1ConfigOutput(mg_connection* conn, const QString& origin);
    void handlerApiV1ConfigUpdate(mg_connection* conn, const QString& origin);

    bool queueFull(const char* refusal) const;
    int park(mg_connection* conn, int kind);
    ApiRequestState* release(mg_connection* conn);
    void pollWhileBusy();

    mg_server* server;
    QTimer timer;
    ParkedRequests parked;
    // Why the server has no TLS identity; empty when it has one.
    QString identityError;
    // Wakes the idle thread for a new connection; see pollWhileBusy().
    QScopedPointer<QSocketNotifier> listenerWatch;
    std::shared_ptr<KeepAliveBoard> keepAlives;
};

// Main-thread side of the API: owns the API thread and wires the worker to
// the application object. The application object calls back into this layer
// and is called from it; its type is a parameter, so no header of the layer
// above is read here.
class ApiController : public QObject
{
    Q_OBJECT

public:
    template <typename App>
    explicit ApiController(const App* app);
    ~ApiController() override;

    void start();
    void stop();

signals:
    void startSignal();
    void stopSignal();
    // Passed on from the worker: see ApiWorker::startResult.
    void startResult(QString failure);

private:
    // The worker, moved to the API thread and tied to the thread and to the
    // controller's start and stop signals.
    ApiWorker* createWorker(bool bundle, std::shared_ptr<KeepAliveBoard> keepAlives);

    QThread thread;
};

// Routes an answer signal of the agent core to the worker (queued) and ends
// the worker's poll wait as soon as the answer is on its way.
template <typename Sender, typename Signal>
void connectAnswers(const Sender* sender, Signal answer, ApiWorker* worker)
{
    QObject::connect(sender, answer, worker, &ApiWorker::genericResponse);
    QObject::connect(sender, answer, worker, &ApiWorker::wakeUp, Qt::DirectConnection);
}

template <typename App>
ApiController::ApiController(const App* app)
{
    ApiWorker* worker = createWorker(app->isBundle(), app->keepAlives());
    connect(worker, &ApiWorker::launchRequest, app, &App::launchRequest);
    connectAnswers(app, &App::launchResponse, worker);
    connect(worker, &ApiWorker::launchAbandoned, app, &App::launchAbandoned);
    connect(worker, &ApiWorker::heartbeatRequest, app, &App::heartbeatRequest);
    connectAnswers(app, &App::heartbeatResponse, worker);
    connect(worker, &ApiWorker::taskStatusRequest, app, &App::taskStatusRequest);
    connectAnswers(app, &App::taskStatusResponse, worker);
    connect(worker, &ApiWorker::settingsSaved, app, &App::settingsModified);
    thread.start();
}

} // namespace VelHelper

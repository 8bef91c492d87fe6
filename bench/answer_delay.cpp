// Delay from the agent core's answer signal to the answer on the client's
// socket, for parked task-status queries answered at random moments of the
// API thread's poll wait.
#include "api.h"
#include "helper.h"
#include "httpsclient.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using VelHelper::ApiWorker;

// Answers each task-status request after a random pause and notes on its own clock when it
// answered, so main can measure from that moment to the answer reaching the client.
class DelayedCore : public QObject
{
    Q_OBJECT

public:
    QElapsedTimer clock;
    // Nanoseconds on clock at the latest answer; main reads it after each exchange, so it holds
    // the answer to the request just made.
    qint64 answeredAt = 0;

public slots:
    void status(int requestId, QString, bool)
    {
        // bounded(250) gives 0 to 249 ms, so answers fall at scattered moments of the API thread's
        // poll wait rather than at one fixed phase.
        QTimer::singleShot(int(QRandomGenerator::global()->bounded(250)), this, [this, requestId] {
            answeredAt = clock.nsecsElapsed();
            emit response(requestId, 0, QStringLiteral("{\"tasks\": []}"));
        });
    }

signals:
    void response(int requestId, int resultCode, QString resultText);
};

int main(int argc, char** argv)
{
    VelTest::setAgentIdentity();
    VelHelper::HelperApp app(argc, argv);
    DelayedCore core;
    core.clock.start();

    QThread thread;
    auto* worker = new ApiWorker(app.isBundle(), app.keepAlives());
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(worker, &ApiWorker::taskStatusRequest, &core, &DelayedCore::status);
    // Routes each response back to the worker, which writes it to the parked client's socket.
    VelHelper::connectAnswers(&core, &DelayedCore::response, worker);
    thread.start();
    // Queued into the worker's thread, because the worker was moved there before this call.
    QMetaObject::invokeMethod(worker, &ApiWorker::start);
    // Other agents on this machine may hold the first ports: take the one the worker logged.
    QRegularExpressionMatch listening;
    // Polls the log up to 50 times 100 ms apart, about 5 seconds, until the worker reports its
    // port.
    for (int i = 0; i < 50 && !listening.hasMatch(); ++i) {
        QThread::msleep(100);
        listening = QRegularExpression(QStringLiteral("Listening on port 127.0.0.1:(\\d+)"))
                        .match(VelTest::logText());
    }
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    VelTest::HttpsClient client(quint16(listening.captured(1).toUInt()));
    QVector<double> delays;
    for (int i = 0; i < rounds; ++i) {
        if (client.exchange(VelTest::HttpsClient::get("/api/v1/tasks/x")).isEmpty()) {
            std::fprintf(stderr, "no answer\n");
            std::exit(1);
        }
        // Client receipt minus answer time, in milliseconds: 1,500,000 ns apart gives 1.5 ms.
        delays << double(core.clock.nsecsElapsed() - core.answeredAt) / 1e6;
    }
    std::sort(delays.begin(), delays.end());
    // With 100 rounds the sorted delays give the median at index 50 and the 95th percentile at
    // index 95.
    std::printf("genericResponse to wire over %d answers: median %.2f ms, 95th %.2f ms, max %.2f ms\n", rounds,
                delays.at(rounds / 2), delays.at(rounds * 95 / 100), delays.last());
    thread.quit();
    thread.wait();
    return 0;
}

#include "answer_delay.moc"

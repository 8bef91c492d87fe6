#pragma once

#include <QObject>

class QSocketNotifier;

namespace VelHelper {
namespace Platform {

// SIGTERM, SIGINT and SIGHUP, which ask the process to end, turned into a Qt
// signal on the thread that made this object, so that the end can take the
// normal way out of the event loop. One object per process.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

signals:
    // `name`: "SIGTERM", "SIGINT" or "SIGHUP".
    void received(const QString& name);

private:
    void readSignal();

    QSocketNotifier* notifier = nullptr;
};

} // namespace Platform
} // namespace VelHelper

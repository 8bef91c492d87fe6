#pragma once

#include <QObject>

// Installs the carried agent bundle and registers it as the user's launch
// agent; lives on the installer's worker thread.
class InstallerWorker : public QObject
{
    Q_OBJECT

signals:
    void updateProgress(qint64 current, qint64 total);
    void debugText(QString text);

public slots:
    void doWork();
};

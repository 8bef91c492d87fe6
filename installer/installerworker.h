#pragma once

#include <QObject>

// Installs the carried agent bundle and registers it as the user's launch
// agent; lives on the installer's worker thread.
class InstallerWorker : public QObject
{
    Q_OBJECT

signals:
    // Reaches 100 of 100 only when the installation succeeded.
    void updateProgress(qint64 current, qint64 total);
    void debugText(QString text);
    // The installation failed; `results`: the exit code and the reason.
    void failed(QString results);

public slots:
    void doWork();
};

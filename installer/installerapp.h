#pragma once

#include <QApplication>
#include <QThread>
#include <QTranslator>

class InstallerWindow;

// The installer's application object: chooses a silent or an interactive
// run and runs the installation on a worker thread of its own.
class InstallerApp : public QApplication
{
    Q_OBJECT

public:
    InstallerApp(int& argc, char** argv);
    ~InstallerApp() override;

    bool Init();
    void UnInit();

    // The results of a failed installation: its exit code and reason; empty
    // while it has not failed.
    QString failure() const { return failureResults; }

private:
    InstallerWindow* window = nullptr;
    QThread workerThread;
    QTranslator translator;
    bool silent = false;
    QString failureResults;
};

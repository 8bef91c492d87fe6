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

    // False once the installation has failed.
    bool succeeded() const { return !installFailed; }

private:
    InstallerWindow* window = nullptr;
    QThread workerThread;
    QTranslator translator;
    bool silent = false;
    bool installFailed = false;
};
